#include "core/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/text.h"

namespace quillaby {

namespace {

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// libcurl takes an int length; no address or form of ours comes near it.
int curl_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::length_error("text too long for an address");
  return static_cast<int>(text.size());
}

// libcurl's escape keeps exactly RFC 3986's unreserved characters and writes
// upper-case hexadecimal.
std::string encode(std::string_view text, bool keep_slash) {
  const CurlText escaped(curl_easy_escape(nullptr, text.data(), curl_length(text)));
  if (!escaped) throw std::bad_alloc();
  std::string out = escaped.get();
  if (keep_slash) {
    for (auto p = out.find("%2F"); p != std::string::npos; p = out.find("%2F", p + 1))
      out.replace(p, 3, "/");
  }
  return out;
}

}  // namespace

std::string encode_component(std::string_view text) { return encode(text, false); }

std::string encode_query_text(std::string_view text) { return encode(text, true); }

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  int length = 0;
  const CurlText decoded(curl_easy_unescape(nullptr, spaced.data(), curl_length(spaced), &length));
  if (!decoded) throw std::bad_alloc();
  return std::string(decoded.get(), static_cast<std::size_t>(length));
}

std::string form_decode_text(std::string_view text) { return utf8_sanitize(form_decode(text)); }

namespace {

// The bytes the UTF-8 sequence at `i` (not ASCII) takes when it is valid;
// otherwise 0, with `taken` the bytes of its maximal invalid subpart (the
// lead byte and the continuation bytes that could still have completed it).
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& taken) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  taken = 1;
  if (len == 0) return 0;
  for (; taken < len && i + taken < s.size(); ++taken) {
    const unsigned char b = static_cast<unsigned char>(s[i + taken]);
    const bool ok = taken == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) break;
  }
  return taken == len ? len : 0;
}

}  // namespace

bool is_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: a page of answers is mostly ASCII.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t taken = 0;
    if (utf8_sequence_at(s, i, taken) == 0) return false;
    i += taken;
  }
  return true;
}

std::string utf8_sanitize(std::string_view s) {
  // Decodes like a strict UTF-8 decoder that replaces each maximal invalid
  // subpart by one U+FFFD.
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t taken = 0;
    if (utf8_sequence_at(s, i, taken) != 0) {
      out.append(s.substr(i, taken));
    } else {
      out += replacement;
    }
    i += taken;
  }
  return out;
}

QueryParams query_params(std::string_view query) {
  QueryParams out;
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

std::string redact(std::string_view text) {
  static constexpr std::string_view kSecretNames[] = {
      "api_key=",     "appid=",           "oauth_consumer_key=", "oauth_token=",
      "oauth_nonce=", "oauth_signature=", "oauth_verifier=",     "oauth_token_secret="};
  // A value ends where a query, a message or markup around it goes on, so
  // the ": HTTP 500" after an address or the "</html>" after it stay.
  const auto ends_value = [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
           std::string_view("&#;: \"'<>()[]{},\\").find(c) != std::string_view::npos;
  };
  std::string out(text);
  for (const std::string_view marker : kSecretNames) {
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
      const std::size_t begin = at + marker.size();
      std::size_t end = begin;
      while (end < out.size() && !ends_value(out[end])) ++end;
      if (end > begin) out.replace(begin, end - begin, "****");
    }
  }
  return out;
}

QueryBuilder& QueryBuilder::add(std::string_view name, std::string_view value) {
  return add_encoded(name, encode_component(value));
}

QueryBuilder& QueryBuilder::add_encoded(std::string_view name, std::string_view encoded_value) {
  if (!text_.empty()) text_ += '&';
  text_ += encode_component(name);
  text_ += '=';
  text_ += encoded_value;
  return *this;
}

std::string QueryBuilder::appended_to(std::string_view address) const {
  std::string out(address);
  const auto query_at = address.find('?');
  if (query_at == std::string_view::npos) {
    out += '?';
  } else if (query_at + 1 < address.size() && !text_.empty()) {
    out += '&';
  }
  out += text_;
  return out;
}

std::optional<Url> Url::parse(std::string_view address) {
  Url url(curl_url());
  if (url.handle_ == nullptr) throw std::bad_alloc();
  // "." and ".." stay: what a user pasted is judged as written, and a signed
  // path must be the one sent.
  const std::string text(address);
  if (curl_url_set(url.handle_, CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  return url;
}

Url::Url(Url&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    curl_url_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Url::~Url() { curl_url_cleanup(handle_); }

AddressParts Url::parts() const {
  const auto get = [this](CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(handle_, part, &value, 0) != CURLUE_OK) return std::string();
    const CurlText owned(value);
    return std::string(value);
  };
  AddressParts p;
  p.scheme = lower_ascii(get(CURLUPART_SCHEME));
  p.host = lower_ascii(get(CURLUPART_HOST));
  p.port = get(CURLUPART_PORT);
  p.path = get(CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  p.query = get(CURLUPART_QUERY);
  p.has_user = !get(CURLUPART_USER).empty() || !get(CURLUPART_PASSWORD).empty();
  return p;
}

std::optional<AddressParts> address_parts(std::string_view address) {
  // One file's address is read at several steps of its turn (the look-ahead,
  // the transfer's host, its destinations, its final address), and libcurl's
  // reading costs thousands of instructions a time: the latest readings are
  // kept, per thread, and a reading depends on nothing but the text.
  struct Reading {
    std::string address;
    std::optional<AddressParts> parts;
  };
  constexpr std::size_t kKept = 8;
  thread_local std::array<Reading, kKept> kept;
  thread_local std::size_t next = 0;
  for (const Reading& r : kept)
    if (!r.address.empty() && r.address == address) return r.parts;
  std::optional<AddressParts> parts;
  if (const auto url = Url::parse(address)) parts = url->parts();
  if (!address.empty()) {
    kept[next] = {std::string(address), parts};
    next = (next + 1) % kKept;
  }
  return parts;
}

}  // namespace quillaby
