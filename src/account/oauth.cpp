/*
 * Signs a GET address with HMAC-SHA1. sign_get joins the address's own query with the oauth_*
 * parameters, signature_base_string turns them into one canonical text, and oauth_signature hashes
 * that under the two secrets. The service rebuilds the same text from what it receives, so the
 * parameters signed and the parameters sent must agree. The nonce and clock sources are each
 * called once per signature.
 */
#include "account/oauth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/errors.h"
#include "core/text.h"

namespace quillaby {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string base_string_uri(std::string_view url) {
  const auto parts = address_parts(url);
  // An address that cannot be split is only cut at its first ? or #. Where it has neither,
  // find_first_of gives npos, which min brings down to the length.
  if (!parts) return std::string(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
  const std::string_view default_port = parts->scheme == "https"  ? "443"
                                        : parts->scheme == "http" ? "80"
                                                                  : "";
  std::string out = parts->scheme + "://" + parts->host;
  if (!parts->port.empty() && parts->port != default_port) out += ":" + parts->port;
  return out + parts->path;
}

std::string signature_base_string(std::string_view method, std::string_view url,
                                  const OAuthParams& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    // A signature cannot cover itself, so one already among the parameters is left out.
    if (name == "oauth_signature") continue;
    encoded.emplace_back(encode_component(name), encode_component(value));
  }
  // Sorting must follow the encoding, because encoding can change the order of names and values.
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [name, value] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized += name + "=" + value;
  }
  std::string method_upper(method);
  for (char& c : method_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The parameters are encoded a second time here: a=1&b=2 becomes a%3D1%26b%3D2, which leaves
  // only the two joining & bare.
  return method_upper + "&" + encode_component(base_string_uri(url)) + "&" +
         encode_component(normalized);
}

std::string oauth_signature(std::string_view base_string, std::string_view consumer_secret,
                            std::string_view token_secret) {
  const std::string key = encode_component(consumer_secret) + "&" + encode_component(token_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(base_string.data()), base_string.size(), digest,
           &length) == nullptr)
    throw Error("OpenSSL: HMAC-SHA1 failed");
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a closing zero.
  // The 20 bytes of SHA-1 need 4 * 7 + 1 = 29, and the resize below keeps 28.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                      static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string random_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("OpenSSL: no random bytes for a nonce");
  std::string out;
  for (const unsigned char b : bytes) {
    // High half first, so the byte 0x3F becomes "3f" and 16 bytes make 32 digits.
    out += static_cast<char>(std::tolower(kHex[b >> 4]));
    out += static_cast<char>(std::tolower(kHex[b & 15]));
  }
  return out;
}

OAuthSigner::OAuthSigner()
    : OAuthSigner(random_nonce, [] { return static_cast<long long>(std::time(nullptr)); }) {}

OAuthSigner::OAuthSigner(NonceSource nonce, ClockSource now)
    : nonce_(std::move(nonce)), now_(std::move(now)) {}

std::string OAuthSigner::sign_get(const std::string& url, const OAuthKeys& keys,
                                  const OAuthParams& extra) const {
  const auto parts = address_parts(url);
  if (!parts) throw Error(redact(url) + ": not an address that can be signed");
  OAuthParams protocol = {
      {"oauth_consumer_key", keys.consumer_key},
      {"oauth_nonce", nonce_()},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", std::to_string(now_())},
      {"oauth_version", "1.0"},
  };
  if (!keys.token.empty()) protocol.emplace_back("oauth_token", keys.token);
  protocol.insert(protocol.end(), extra.begin(), extra.end());

  OAuthParams all = query_params(parts->query);
  all.insert(all.end(), protocol.begin(), protocol.end());
  const std::string signature = oauth_signature(signature_base_string("GET", url, all),
                                                keys.consumer_secret, keys.token_secret);

  // Built from protocol, not from all: the address already carries its own query, which would
  // otherwise be sent twice.
  QueryBuilder added;
  for (const auto& [name, value] : protocol) added.add(name, value);
  added.add("oauth_signature", signature);
  return added.appended_to(url);
}

}  // namespace quillaby
