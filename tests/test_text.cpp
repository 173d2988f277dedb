// Numbers in text, trimming and letter case (core/text.h); times as text
// (core/clock_text.h).
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include "core/clock_text.h"
#include "core/text.h"
#include "scoped_tz.h"

namespace quillaby {
namespace {

// parse_whole gives the value while is_whole_number_text judges only the form, so the two must
// agree on every row but the one whose number overflows. An empty optional means the text was
// refused, which keeps a refusal apart from a true 0.
TEST(Text, WholeNumbersAreReadOneWay) {
  struct Row {
    const char* text;
    bool allow_space;
    std::optional<long long> want;
  };
  // Numbers are read in base ten: "01" is 1, and "0x10" is refused. One leading sign may stand
  // before the digits, but it needs at least one digit after it.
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
    // 9223372036854775808 is one past the largest long long. It has no value to return, yet it
    // still counts as the text of a whole number.
    EXPECT_EQ(is_whole_number_text(r.text, r.allow_space),
              r.want.has_value() || std::string(r.text) == "9223372036854775808")
        << '"' << r.text << '"';
  }
}

TEST(Text, DigitsAloneTakeNoSignAndNoSpace) {
  struct Row {
    const char* text;
    // Kept apart from the wanted value because the two can differ: text made of digits may still
    // be too large to read.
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
  // The C library's strtod takes "inf", "nan" and "0x1p3" and stops quietly before the "s" of
  // "2s"; here each of these is refused as a whole.
  const Row rows[] = {
      {"1", 1.0},         {"0.25", 0.25},        {"+2.5", 2.5},         {"-3", -3.0},
      {"1e3", 1000.0},    {"1,5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"", std::nullopt}, {"+-1", std::nullopt}, {"2s", std::nullopt},  {"0x1p3", std::nullopt},
  };
  // Exact comparison holds without a tolerance because each wanted value, such as 0.25 or 2.5, has
  // an exact binary form.
  for (const Row& r : rows) EXPECT_EQ(parse_decimal(r.text), r.want) << '"' << r.text << '"';
  EXPECT_EQ(parse_decimal(" 1.5\t", true), 1.5);
  EXPECT_EQ(parse_decimal(" 1.5", false), std::nullopt);
}

TEST(Text, TrimAndCaseTouchOnlyAscii) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  // The second argument names the characters to strip, in place of the default white space.
  EXPECT_EQ(trim("//a//", "/"), "a");
  // The bytes of 猫 and É in UTF-8 all lie above 0x7F, so lowering letters must pass them through
  // unchanged.
  EXPECT_EQ(lower_ascii("AbC-猫-É"), "abc-猫-É");
  EXPECT_TRUE(equals_ignoring_case("Advanced", "aDVANCED"));
  EXPECT_FALSE(equals_ignoring_case("advanced", "advance"));
  EXPECT_TRUE(starts_with_ignoring_case("Content-Type: x", "content-type:"));
  // A text shorter than the prefix is no match, even though it agrees as far as it goes.
  EXPECT_FALSE(starts_with_ignoring_case("Content", "content-type:"));
}

TEST(Text, TimesReadTheSameInUtcWhateverTheZone) {
  // The zone must not leak into a UTC text.
  const test::ScopedTz tz("JST-9");
  struct Row {
    long long seconds;
    const char* format;
    std::optional<std::string> want;
  };
  // The last format would give 70 characters: three stamps of 20, two spaces between them, then a
  // space and seven more. It yields no text at all rather than a shortened one.
  const Row rows[] = {
      {0, kIsoUtc, "1970-01-01T00:00:00Z"},
      {951782400, kIsoUtc, "2000-02-29T00:00:00Z"},  // a leap day
      {951868799, kIsoUtc, "2000-02-29T23:59:59Z"},
      {2147483647, kIsoUtc, "2038-01-19T03:14:07Z"},  // the last second of 32-bit time
      {2147483648, kIsoUtc, "2038-01-19T03:14:08Z"},
      {4102444800, kIsoUtc, "2100-01-01T00:00:00Z"},  // a year divisible by 100, no leap day
      {253402300799, kIsoUtc, "9999-12-31T23:59:59Z"},
      {-1, kIsoUtc, "1969-12-31T23:59:59Z"},
      {-2208988800, kIsoUtc, "1900-01-01T00:00:00Z"},
      {1700000000, "%Y-%m", "2023-11"},
      {1700000000, "%Y-%m-%d %H:%M UTC", "2023-11-14 22:13 UTC"},
      {LLONG_MAX, kIsoUtc, std::nullopt},  // past any year the calendar holds
      {LLONG_MIN, kIsoUtc, std::nullopt},
      // Longer than the text may be.
      {0, "%Y-%m-%dT%H:%M:%SZ %Y-%m-%dT%H:%M:%SZ %Y-%m-%dT%H:%M:%SZ %Y-%m", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(utc_text(r.seconds, r.format), r.want) << r.seconds;
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
}

TEST(Text, LocalTimesFollowTheZone) {
  struct Row {
    const char* tz;
    long long seconds;
    const char* format;
    std::optional<std::string> want;
  };
  // In a POSIX zone string the number is what must be added to local time to reach UTC, so JST-9
  // is nine hours ahead and EST5 five behind. 951868799 is 23:59:59 UTC on 29 February, hence
  // 08:59:59 on 1 March in JST-9.
  const Row rows[] = {
      {"UTC0", 0, "%Y-%m-%d %H:%M", "1970-01-01 00:00"},
      {"JST-9", 0, "%Y-%m-%d %H:%M", "1970-01-01 09:00"},
      {"EST5", 0, "%Y-%m-%d %H:%M", "1969-12-31 19:00"},
      // A leap day begins and ends in the zone's own time.
      {"JST-9", 951868799, "%Y-%m-%d", "2000-03-01"},
      {"EST5", 951782400, "%Y-%m-%d", "2000-02-28"},
      {"JST-9", 2147483648, "%Y-%m-%d %H:%M", "2038-01-19 12:14"},
      {"JST-9", LLONG_MAX, "%Y-%m-%d", std::nullopt},
  };
  for (const Row& r : rows) {
    // The object needs a name to last until the end of the loop body; an unnamed temporary would
    // be gone before local_text runs.
    const test::ScopedTz tz(r.tz);
    EXPECT_EQ(local_text(r.seconds, r.format), r.want) << r.tz << " " << r.seconds;
  }
}

TEST(Text, NowIsWrittenAsTheClockReadsIt) {
  // From 15:00 UTC until midnight UTC this zone is already on the next day, so a local date taken
  // from UTC would differ then.
  const test::ScopedTz tz("JST-9");
  const long long before = std::time(nullptr);
  const std::string utc = utc_now();
  const std::string day = local_today();
  const long long after = std::time(nullptr);
  // The clock may tick between the readings; the texts are one of its
  // readings, never something else.
  EXPECT_TRUE(utc == utc_text(before) || utc == utc_text(after)) << utc;
  // Both dates are accepted because local midnight may pass between the two readings.
  EXPECT_TRUE(day == local_text(before, "%Y-%m-%d") || day == local_text(after, "%Y-%m-%d")) << day;
}

}  // namespace
}  // namespace quillaby
