/*
 * Runs one OpenSSL digest context from start to finish: the constructor starts it, update feeds it
 * in order, and hex ends it and spells out the result. An OpenSSL failure on the way becomes an
 * Error.
 */
#include "core/md5.h"

#include <openssl/evp.h>

#include "core/errors.h"

namespace quillaby {

void Md5::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1)
    throw Error("MD5 digest could not be started");
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t size) {
  // An empty piece never reaches OpenSSL.
  if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw Error("MD5 digest failed");
}

std::string Md5::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw Error("MD5 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3f gives "3", then "f".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace quillaby
