// Numbers in text, trimming and letter case (core/text.h).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text.h"

namespace quillaby {
namespace {

TEST(Text, WholeNumbersAreReadOneWay) {
  struct Row {
    const char* text;
    bool allow_space;
    std::optional<long long> want;
  };
  const Row rows[] = {
      {"0", false, 0},
      {"01", false, 1},
      {"+1", false, 1},
      {"-42", false, -42},
      {"9223372036854775807", false, 9223372036854775807LL},
      {"9223372036854775808", false, std::nullopt},  // too large for a long long
      {" 7 ", false, std::nullopt},
      {" 7 ", true, 7},
      {"", true, std::nullopt},
      {"+", false, std::nullopt},
      {"+-1", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"1e3", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {"１", false, std::nullopt},  // a full-width digit is no digit
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parse_whole(r.text, r.allow_space), r.want) << '"' << r.text << '"';
    EXPECT_EQ(is_whole_number_text(r.text, r.allow_space),
              r.want.has_value() || std::string(r.text) == "9223372036854775808")
        << '"' << r.text << '"';
  }
}

TEST(Text, DigitsAloneTakeNoSignAndNoSpace) {
  struct Row {
    const char* text;
    bool digits;
    std::optional<long long> want;
  };
  const Row rows[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"1700000000", true, 1700000000},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"9223372036854775808", true, std::nullopt},  // digits, but too large to read
      {"", false, std::nullopt},
      {"+1", false, std::nullopt},
      {"-1", false, std::nullopt},
      {" 1", false, std::nullopt},
      {"1 ", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"１", false, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_digits(r.text), r.digits) << '"' << r.text << '"';
    EXPECT_EQ(parse_digits(r.text), r.want) << '"' << r.text << '"';
  }
}

TEST(Text, DecimalsIgnoreTheLocaleAndRefuseWhatIsNotFinite) {
  struct Row {
    const char* text;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"1", 1.0},         {"0.25", 0.25},        {"+2.5", 2.5},         {"-3", -3.0},
      {"1e3", 1000.0},    {"1,5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"", std::nullopt}, {"+-1", std::nullopt}, {"2s", std::nullopt},  {"0x1p3", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_decimal(r.text), r.want) << '"' << r.text << '"';
  EXPECT_EQ(parse_decimal(" 1.5\t", true), 1.5);
  EXPECT_EQ(parse_decimal(" 1.5", false), std::nullopt);
}

TEST(Text, TrimAndCaseTouchOnlyAscii) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("//a//", "/"), "a");
  EXPECT_EQ(lower_ascii("AbC-猫-É"), "abc-猫-É");
  EXPECT_TRUE(equals_ignoring_case("Advanced", "aDVANCED"));
  EXPECT_FALSE(equals_ignoring_case("advanced", "advance"));
  EXPECT_TRUE(starts_with_ignoring_case("Content-Type: x", "content-type:"));
  EXPECT_FALSE(starts_with_ignoring_case("Content", "content-type:"));
}

}  // namespace
}  // namespace quillaby
