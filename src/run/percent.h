#pragma once
// Percent-encoding of queries and percent-decoding of addresses.
#include <string>

namespace quillaby {

// Keeps ASCII letters, digits and "_.-~/"; every other byte becomes "%XX"
// (upper-case hexadecimal).
std::string percent_encode(const std::string& text);

// "+" becomes a space, then every "%" with two hexadecimal digits becomes that
// byte; the result is read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_plus(const std::string& text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_sanitize(const std::string& bytes);

}  // namespace quillaby
