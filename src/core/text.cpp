#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillaby {

namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text without its space when that is allowed; nullopt when it holds
// space that is not allowed.
std::optional<std::string_view> bare(std::string_view text, bool allow_space) {
  const std::string_view t = trim_view(text);
  if (!allow_space && t.size() != text.size()) return std::nullopt;
  return t;
}

}  // namespace

std::string_view trim_view(std::string_view text, std::string_view chars) {
  const std::size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

std::string trim(std::string_view text, std::string_view chars) {
  return std::string(trim_view(text, chars));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<long long> parse_digits(std::string_view text) {
  return is_digits(text) ? parse_whole(text) : std::nullopt;
}

bool is_whole_number_text(std::string_view text, bool allow_space) {
  const auto t = bare(text, allow_space);
  if (!t) return false;
  std::string_view n = *t;
  if (!n.empty() && (n[0] == '+' || n[0] == '-')) n.remove_prefix(1);
  return is_digits(n);
}

std::optional<long long> parse_whole(std::string_view text, bool allow_space) {
  if (!is_whole_number_text(text, allow_space)) return std::nullopt;
  std::string_view t = trim_view(text);
  // from_chars takes a "-" but not a "+".
  if (t[0] == '+') t.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view text, bool allow_space) {
  const auto t = bare(text, allow_space);
  if (!t || t->empty()) return std::nullopt;
  std::string_view n = *t;
  if (n[0] == '+') {
    n.remove_prefix(1);
    if (n.empty() || n[0] == '+' || n[0] == '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || end != n.data() + n.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -(n + 1) + 1ULL : static_cast<unsigned long long>(n));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace quillaby
