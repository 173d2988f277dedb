#pragma once
// Addresses and their parts, in one place: percent-encoding of components,
// form decoding, building and reading a query, and an address's parts as
// libcurl's URL API reads them. Every request and every answer that carries a
// form goes through here, so one rule decides what a byte becomes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Curl_URL;  // libcurl's CURLU

namespace quillaby {

// RFC 3986 percent-encoding: every byte but ALPHA, DIGIT, "-", ".", "_" and
// "~" as "%" and two upper-case hexadecimal digits. OAuth signs with it.
std::string encode_component(std::string_view text);
// encode_component, with "/" kept as well: the search texts, tags and users
// have always gone into the service's queries so.
std::string encode_query_text(std::string_view text);

// A form's text decoded: "+" is a space, then every "%" with two hexadecimal
// digits that byte; any other "%" stays. The bytes come back as they are.
std::string form_decode(std::string_view text);
// form_decode, read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string form_decode_text(std::string_view text);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_sanitize(std::string_view bytes);
// Whether `bytes` is valid UTF-8: utf8_sanitize would leave it as it is.
bool is_utf8(std::string_view bytes);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// A query's parameters, decoded as a form is ("+" is a space), in their order.
QueryParams query_params(std::string_view query);
// A form-encoded answer's value of `name`, decoded; "" when absent.
std::string form_value(std::string_view form, std::string_view name);

// Parameters joined as "a=1&b=2", each value encoded exactly once: add()
// encodes it here, add_encoded() takes one its maker encoded already (a
// search text from the intake), so nothing is encoded twice.
class QueryBuilder {
 public:
  QueryBuilder& add(std::string_view name, std::string_view value);
  QueryBuilder& add_encoded(std::string_view name, std::string_view encoded_value);
  const std::string& text() const { return text_; }
  // `address` with the parameters after its query: "?" when it has none,
  // nothing after an empty one ("...?"), "&" otherwise.
  std::string appended_to(std::string_view address) const;

 private:
  std::string text_;
};

// The text as it may be shown in a log line or an error report: the value of
// every parameter that carries a secret (api_key, appid and the oauth_*
// token, secret, verifier, nonce, consumer key and signature) replaced by
// "****", wherever it stands: an address, a message, an answer's excerpt.
// An empty value stays empty, since nothing was sent to hide.
std::string redact(std::string_view address_or_text);

// An address's parts, as libcurl reads it.
struct AddressParts {
  std::string scheme;     // lower case
  std::string host;       // ASCII letters in lower case
  std::string port;       // as written (even the scheme's own); "" when none is
  std::string path;       // "/" at least; "." and ".." segments kept as written
  std::string query;      // without the "?"; "" when there is none
  bool has_user = false;  // a user name or password stands before the host
};

// The owner of one libcurl URL handle (CURLU).
class Url {
 public:
  // Nothing when libcurl does not read the text as an absolute address.
  static std::optional<Url> parse(std::string_view address);

  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  ~Url();

  AddressParts parts() const;

 private:
  explicit Url(Curl_URL* handle) : handle_(handle) {}
  Curl_URL* handle_ = nullptr;
};

// Url::parse(address)->parts(), or nothing.
std::optional<AddressParts> address_parts(std::string_view address);

}  // namespace quillaby
