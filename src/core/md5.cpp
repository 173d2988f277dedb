/*
 * Computes MD5 digests through an OpenSSL context that the constructor starts, update feeds and
 * hex finishes. md5_of_file runs that same sequence over a file, one buffer at a time, and adds
 * each call to a process-wide counter. OpenSSL failures surface as Error, failures to open or read
 * the file as FileError.
 */
#include "core/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/errors.h"

namespace quillaby {

namespace {

// 2048 times MD5's 64-byte block: whole blocks per update, and large files
// never sit in memory whole.
constexpr std::size_t kChunk = 131072;

std::atomic<long long> g_files_digested{0};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

void Md5::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1)
    throw Error("MD5 digest could not be started");
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t size) {
  // An empty piece is skipped, so data may be null when size is 0.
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
    // High half first: byte 0xAF becomes "af".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

std::string md5_of_file(const std::string& path) {
  // Counted before the open, so a file that cannot be opened counts too.
  ++g_files_digested;
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw FileError(path + ": cannot open: " + std::strerror(errno));
  // Read once from start to end: the kernel may read further ahead.
  ::posix_fadvise(::fileno(file.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
  Md5 md5;
  std::vector<unsigned char> buf(kChunk);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    md5.update(buf.data(), n);
    // A short read is either the end or an error, and ferror tells which. A file of exactly 131072
    // bytes takes a second pass that reads 0 bytes.
    if (n < buf.size()) {
      if (std::ferror(file.get())) throw FileError(path + ": read failed: " + std::strerror(errno));
      break;
    }
  }
  return md5.hex();
}

long long files_digested() { return g_files_digested.load(); }

}  // namespace quillaby
