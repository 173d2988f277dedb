#pragma once
// Addresses and their parts, in one place: percent-encoding of components,
// form decoding, reading a query. Every request and every answer that carries
// a form goes through here, so one rule decides what a byte becomes.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// A query's parameters, decoded as a form is ("+" is a space), in their order.
QueryParams query_params(std::string_view query);
// A form-encoded answer's value of `name`, decoded; "" when absent.
std::string form_value(std::string_view form, std::string_view name);

}  // namespace quillaby
