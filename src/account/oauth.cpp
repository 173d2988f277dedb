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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && k + 2 < text.size() && hex_value(text[k + 1]) >= 0 &&
               hex_value(text[k + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[k + 1]) * 16 + hex_value(text[k + 2]));
      k += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string oauth_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += ch;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

OAuthParams query_params(std::string_view query) {
  OAuthParams out;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(pair), "");
      } else {
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      }
    }
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return out;
}

std::string form_value(std::string_view form, std::string_view name) {
  while (!form.empty() && (form.back() == '\n' || form.back() == '\r')) form.remove_suffix(1);
  for (const auto& [key, value] : query_params(form))
    if (key == name) return value;
  return "";
}

std::string base_string_uri(std::string_view url) {
  url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string scheme = lower_ascii(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  std::string authority = lower_ascii(rest.substr(0, slash));
  std::string path(rest.substr(slash));
  if (path.empty()) path = "/";
  const std::string default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.size() > default_port.size() &&
      authority.compare(authority.size() - default_port.size(), default_port.size(),
                        default_port) == 0)
    authority.resize(authority.size() - default_port.size());
  return scheme + "://" + authority + path;
}

std::string signature_base_string(std::string_view method, std::string_view url,
                                  const OAuthParams& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    if (name == "oauth_signature") continue;
    encoded.emplace_back(oauth_encode(name), oauth_encode(value));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [name, value] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized += name + "=" + value;
  }
  std::string method_upper(method);
  for (char& c : method_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return method_upper + "&" + oauth_encode(base_string_uri(url)) + "&" + oauth_encode(normalized);
}

std::string oauth_signature(std::string_view base_string, std::string_view consumer_secret,
                            std::string_view token_secret) {
  const std::string key = oauth_encode(consumer_secret) + "&" + oauth_encode(token_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(base_string.data()), base_string.size(), digest,
           &length) == nullptr)
    throw Error("OpenSSL: HMAC-SHA1 failed");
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
  const std::size_t query_at = url.find('?');
  const std::string_view query = query_at == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(url).substr(query_at + 1);
  OAuthParams protocol = {
      {"oauth_consumer_key", keys.consumer_key},
      {"oauth_nonce", nonce_()},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", std::to_string(now_())},
      {"oauth_version", "1.0"},
  };
  if (!keys.token.empty()) protocol.emplace_back("oauth_token", keys.token);
  protocol.insert(protocol.end(), extra.begin(), extra.end());

  OAuthParams all = query_params(query);
  all.insert(all.end(), protocol.begin(), protocol.end());
  const std::string signature = oauth_signature(signature_base_string("GET", url, all),
                                                keys.consumer_secret, keys.token_secret);

  std::string out = url;
  char joint = query_at == std::string::npos ? '?' : (query.empty() ? '\0' : '&');
  for (const auto& [name, value] : protocol) {
    if (joint != '\0') out += joint;
    out += oauth_encode(name) + "=" + oauth_encode(value);
    joint = '&';
  }
  out += "&oauth_signature=" + oauth_encode(signature);
  return out;
}

std::string mask_oauth(const std::string& text) {
  static const char* const kHidden[] = {
      "oauth_signature=", "oauth_token=",        "oauth_verifier=",
      "oauth_nonce=",     "oauth_consumer_key=", "oauth_token_secret="};
  std::string out = text;
  for (const char* name : kHidden) {
    const std::string marker(name);
    for (std::size_t at = out.find(marker); at != std::string::npos;
         at = out.find(marker, at + 1)) {
      const std::size_t begin = at + marker.size();
      const std::size_t end = std::min(out.find_first_of("& \t\r\n\"'", begin), out.size());
      out.replace(begin, end - begin, "****");
    }
  }
  return out;
}

}  // namespace quillaby
