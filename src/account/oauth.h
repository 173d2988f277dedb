#pragma once
// OAuth 1.0a request signing (HMAC-SHA1, RFC 5849) for GET requests whose
// parameters travel in the query, as the photo service's own SDK sends them.
// Pure text and OpenSSL: no transfer happens here.
#include <functional>
#include <string>
#include <string_view>

#include "core/url.h"

namespace quillaby {

using OAuthParams = QueryParams;

// The four values a signature depends on besides the request. An empty
// token (and token secret) signs as the consumer alone, as the request-token
// step does.
struct OAuthKeys {
  std::string consumer_key;
  std::string consumer_secret;
  std::string token;
  std::string token_secret;
};

// The base string URI: scheme and host in lower case, the default port
// dropped, the path kept, query and fragment left off.
std::string base_string_uri(std::string_view url);
// METHOD&uri&params, each part encoded, the parameters encoded and sorted by
// name and then value.
std::string signature_base_string(std::string_view method, std::string_view url,
                                  const OAuthParams& params);
// base64(HMAC-SHA1(encode_component(consumer secret) & encode_component(token
// secret), base string)); the "&" stays when the token secret is empty.
std::string oauth_signature(std::string_view base_string, std::string_view consumer_secret,
                            std::string_view token_secret);

// Signs GET requests: each signature gets a fresh nonce and the time of
// signing. Both sources can be replaced for tests.
class OAuthSigner {
 public:
  using NonceSource = std::function<std::string()>;
  using ClockSource = std::function<long long()>;

  // 128 random bits from OpenSSL's generator, and the wall clock.
  OAuthSigner();
  OAuthSigner(NonceSource nonce, ClockSource now);

  // `url` with the oauth_* parameters (`extra`, e.g. oauth_callback or
  // oauth_verifier, among them) and oauth_signature added to its query.
  std::string sign_get(const std::string& url, const OAuthKeys& keys,
                       const OAuthParams& extra = {}) const;

 private:
  NonceSource nonce_;
  ClockSource now_;
};

// A fresh nonce: 32 lower-case hexadecimal digits from RAND_bytes. Throws
// Error when the generator fails.
std::string random_nonce();

}  // namespace quillaby
