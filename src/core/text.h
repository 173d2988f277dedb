#pragma once
// Numbers in text, trimming and letter case: the one place that reads them,
// so every reader of a setting, an answer or a header agrees on what a
// number is. Locale-free: a desktop's decimal comma never changes a reading.
#include <optional>
#include <string>
#include <string_view>

namespace quillaby {

// The white space trim() removes: space, tab, CR, LF, FF, VT.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

// `text` without the white space at either end (`chars` when given).
std::string_view trim_view(std::string_view text, std::string_view chars = kWhiteSpace);
std::string trim(std::string_view text, std::string_view chars = kWhiteSpace);

// ASCII letters lowered; every other byte (UTF-8 included) kept.
std::string lower_ascii(std::string_view text);
// Equal when ASCII letter case is set aside.
bool equals_ignoring_case(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, ASCII letter case set aside.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// A decimal whole number: an optional sign ("+" or "-") and at least one
// digit, nothing else. White space around it is allowed only when
// `allow_space` is true. Empty when the text is not such a number or does
// not fit a long long.
std::optional<long long> parse_whole(std::string_view text, bool allow_space = false);
// Whether `text` has the form parse_whole() takes, whatever its size.
bool is_whole_number_text(std::string_view text, bool allow_space = false);

// Decimal digits alone, at least one: no sign, no space, the way a service
// writes an id, a count or a time in seconds.
bool is_digits(std::string_view text);
// The value of such digits; empty when the text is not digits alone or does
// not fit a long long.
std::optional<long long> parse_digits(std::string_view text);

// A decimal number ("1", "0.25", "-3", "1e3"), finite, in the C locale's
// notation; white space around it allowed when `allow_space` is true.
std::optional<double> parse_decimal(std::string_view text, bool allow_space = false);

// A whole number with its digits grouped by threes: "12,345".
std::string grouped(long long n);

}  // namespace quillaby
