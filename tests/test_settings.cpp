// Reading setting.ini: defaults, where the reading stops, case rules, "%%",
// the [advanced] section; and the four-line error report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/errors.h"
#include "core/settings.h"
#include "recording_gui.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;

// Every [config] key, in reading order, with values that differ from the
// defaults so a test can tell which were read.
const char* const kFullConfig =
    "[config]\n"
    "down_folder = /tmp/dl/\n"
    "time_fix = 1\n"
    "api = KEY\n"
    "b = 1\nz = 1\nh = 1\nc = 1\nk = 1\no = 1\nq = 1\nt = 1\nsq = 1\nn = 1\nm = 1\n"
    "exif = 1\nsort = 4\nmedia = 2\nstyle = 3\ncolor = 12\norientation = 1\nlicense = 5\n"
    "max_size = 1\nwget = 2\nstart_page = 3\nend_page = 9\nmake_folder = 1\n"
    "auto_start = 1\nloop_wait = 1\nbatch_loop = 1\nhash_sqlite = 1\n"
    "hash_sqlite_auto_del = 1\nyahoo_api_key = YKEY\nyahoo_api_type = 1\n"
    "yahoo_api_category = 1\nradio_check = 2\nmes_clear = 1\n";

// Swaps the first occurrence of `from`, matched as plain text anywhere and not tied to whole
// lines, so `from` must be long enough to hit the intended key first. If it is missing, the check
// records the failure and replace() then throws std::out_of_range, so a test can't go on with an
// unchanged config.
std::string replace_line(std::string text, const std::string& from, const std::string& to) {
  const auto p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  return text.replace(p, from.size(), to);
}

// Each test gets a fresh directory and a fresh recorder, but settings() is shared by the whole
// process. Tests rely on setting_from_file putting back the defaults before it reads, not on a new
// Settings object.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("qb_settings_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Overwrites setting.ini with exactly these bytes and reads it. Binary mode matters for the
  // encoding tests, since line breaks and zero bytes must reach the reader unchanged. The stream
  // is a temporary, so it is flushed and closed at the end of its statement, before the file is
  // opened for reading.
  void load(const std::string& text) {
    const auto path = dir_ / "setting.ini";
    std::ofstream(path, std::ios::binary) << text;
    setting_from_file(path.string(), gui_);
  }

  fs::path dir_;
  // Collects reports until clear() is called, so a test that loads several files either clears it
  // between loads or compares running totals.
  test::RecordingGui gui_;
};

// One config text and what reading it must give: `reports` counts error reports, not output lines,
// and `check` looks at the settings left afterwards.
struct Case {
  const char* name;
  std::string text;
  int reports;
  std::function<void(const Settings&)> check;
};

// Two kinds of failure are told apart here. A missing or bad key in the ordered part of [config]
// ends the ordered reading, with later keys left at their defaults. A bad value in [advanced], a
// larger size or the optional secret costs one report and the reading goes on.
TEST_F(SettingsTest, ReadsAndStopsAsDocumented) {
  const std::vector<Case> cases = {
      {"full file", kFullConfig, 0,
       [](const Settings& s) {
         EXPECT_EQ(s.local_folder, "/tmp/dl/");
         EXPECT_EQ(s.time_fix, 1);
         EXPECT_EQ(s.api_st, "KEY");
         EXPECT_EQ(s._normal, 1);
         EXPECT_EQ(s._s, 0);  // no key sets it
         EXPECT_EQ(s.sort, 4);
         EXPECT_EQ(s._color, 12);
         EXPECT_EQ(s.wget_flag, 2);
         EXPECT_EQ(s.start_page, 3);
         EXPECT_EQ(s.yahoo_api_key, "YKEY");
         EXPECT_EQ(s._radio_check, 2);
         EXPECT_EQ(s.mes_clear, 1);
       }},
      {"the larger sizes, anywhere in [config]",
       replace_line(kFullConfig, "n = 1\n", "n = 1\n3k = 1\n5k = 1\n") + "6k = 1\n", 0,
       [](const Settings& s) {
         // 3k and 5k stand between n and m, and 6k follows the last key, so neither place may
         // disturb the ordered reading. 4k is absent and stays 0 without a report.
         EXPECT_EQ(s._3k, 1);
         EXPECT_EQ(s._4k, 0);
         EXPECT_EQ(s._5k, 1);
         EXPECT_EQ(s._6k, 1);
         EXPECT_EQ(s.mes_clear, 1);  // the ordered keys still all read
       }},
      {"the larger sizes are read after the ordered keys stopped",
       "[config]\ndown_folder = ./x/\n4k = 1\n", 1,
       [](const Settings& s) {
         // The missing time_fix is the one report. 4k still arrives because the larger sizes don't
         // depend on how far the ordered keys got.
         EXPECT_EQ(s.time_fix, 0);
         EXPECT_EQ(s._4k, 1);
       }},
      {"a bad larger size is reported and keeps its default",
       std::string(kFullConfig) + "3k = yes\n4k = 1\n", 1,
       [](const Settings& s) {
         EXPECT_EQ(s._3k, 0);
         EXPECT_EQ(s._4k, 1);
         EXPECT_EQ(s.mes_clear, 1);
       }},
      {"only down_folder: stops at time_fix", "[config]\ndown_folder = ./x/\n", 1,
       [](const Settings& s) {
         EXPECT_EQ(s.local_folder, "./x/");
         EXPECT_EQ(s.time_fix, 0);
         EXPECT_EQ(s.api_st, "");
         // The default of start_page is 1, not 0 as for most of the numbers here, so a stopped
         // reading must leave 1.
         EXPECT_EQ(s.start_page, 1);
       }},
      {"letters in sort: earlier keys kept, sort and later default",
       replace_line(kFullConfig, "sort = 4", "sort = abc"), 1,
       [](const Settings& s) {
         EXPECT_EQ(s.local_folder, "/tmp/dl/");
         // exif comes just before sort in the reading order and keeps its 1. media comes just
         // after, so it stays 0 although the file says 2.
         EXPECT_EQ(s._exif, 1);
         EXPECT_EQ(s.sort, 0);
         EXPECT_EQ(s._media, 0);
         EXPECT_EQ(s.mes_clear, 0);
       }},
      {"missing section", "[other]\nx = 1\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.local_folder, "./"); }},
      {"section header in capitals is another section", "[CONFIG]\ndown_folder = a\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.local_folder, "./"); }},
      {"keys in capitals, ':' separator, comments, %%",
       replace_line(
           replace_line(kFullConfig, "down_folder = /tmp/dl/", "# c\n; c\nDOWN_FOLDER: /t/100%%/"),
           "api = KEY", "API=K%%Y"),
       0,
       [](const Settings& s) {
         // Covers three rules at once: the key matches in capitals, ':' separates like '=', and
         // "%%" yields one percent sign, so "/t/100%%/" becomes "/t/100%/".
         EXPECT_EQ(s.local_folder, "/t/100%/");
         EXPECT_EQ(s.api_st, "K%Y");
         EXPECT_EQ(s.mes_clear, 1);
       }},
      {"signed numbers with white space", replace_line(kFullConfig, "wget = 2", "wget =  -2 "), 0,
       [](const Settings& s) { EXPECT_EQ(s.wget_flag, -2); }},
      {"empty down_folder is the working folder",
       replace_line(kFullConfig, "down_folder = /tmp/dl/", "down_folder ="), 0,
       [](const Settings& s) {
         // An empty value counts as present: it becomes "./" without a report, and the later keys
         // are still read.
         EXPECT_EQ(s.local_folder, "./");
         EXPECT_EQ(s.mes_clear, 1);
       }},
      {"advanced in any letter case",
       std::string(kFullConfig) + "[AdVanced]\napi_base = http://127.0.0.1:9\npage_wait = 0\n", 0,
       [](const Settings& s) {
         // Unlike [config], whose name must match in lower case, this section is found in any mix
         // of cases.
         EXPECT_EQ(s.api_base, "http://127.0.0.1:9");
         EXPECT_TRUE(s.page_wait.has_value());
       }},
      {"references expand",
       replace_line(kFullConfig, "api = KEY", "api = %(b)s-%(yahoo_api_key)s-%(b)s"), 0,
       [](const Settings& s) { EXPECT_EQ(s.api_st, "1-YKEY-1"); }},
      {"a lone percent sign ends the reading at that key",
       replace_line(kFullConfig, "api = KEY", "api = 50%"), 1,
       [](const Settings& s) {
         // time_fix precedes api and is kept. api fails to expand, so b, the next key, is not read
         // and shows 0 instead of the file's 1.
         EXPECT_EQ(s.time_fix, 1);
         EXPECT_EQ(s.api_st, "");
         EXPECT_EQ(s._b, 0);
       }},
      {"unparseable file: one report, defaults", "down_folder = x\n[config]\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.local_folder, "./"); }},
      {"advanced section overrides the bases",
       std::string(kFullConfig) +
           "[advanced]\napi_base = http://127.0.0.1:8080/\nweb_base = http://127.0.0.1:1\n"
           "static_base = http://127.0.0.1:2/f{farm}\ngeocoder_base = http://127.0.0.1:3\n"
           "page_wait = 0.25\nconnections = 3\n",
       0,
       [](const Settings& s) {
         EXPECT_EQ(s.api_base, "http://127.0.0.1:8080");
         EXPECT_EQ(s.web_base, "http://127.0.0.1:1");
         // The braces are not a reference, so {farm} must come through the reading as it is
         // written.
         EXPECT_EQ(s.static_base, "http://127.0.0.1:2/f{farm}");
         EXPECT_EQ(s.geocoder_base, "http://127.0.0.1:3");
         // Must come before the dereference below. A failing ASSERT returns from this lambda
         // alone, so the remaining cases in the table still run.
         ASSERT_TRUE(s.page_wait.has_value());
         EXPECT_DOUBLE_EQ(*s.page_wait, 0.25);
         EXPECT_EQ(s.connections, 3);
       }},
      {"bad advanced values are reported one by one, defaults kept",
       std::string(kFullConfig) +
           "[advanced]\napi_base = ftp://x\npage_wait = soon\nweb_base = http://w\n",
       2,
       [](const Settings& s) {
         EXPECT_EQ(s.api_base, "https://api.flickr.com");
         EXPECT_FALSE(s.page_wait.has_value());
         EXPECT_EQ(s.web_base, "http://w");
       }},
      {"connections out of range, or not a whole number, keep the default",
       std::string(kFullConfig) + "[advanced]\nconnections = 0\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.connections, 8); }},
      {"connections above 64", std::string(kFullConfig) + "[advanced]\nconnections = 65\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.connections, 8); }},
      {"connections with a fraction", std::string(kFullConfig) + "[advanced]\nconnections = 2.5\n",
       1, [](const Settings& s) { EXPECT_EQ(s.connections, 8); }},
      {"incremental 0", std::string(kFullConfig) + "[advanced]\nincremental = 0\n", 0,
       [](const Settings& s) { EXPECT_EQ(s.incremental, 0); }},
      {"incremental neither 0 nor 1 keeps the default",
       std::string(kFullConfig) + "[advanced]\nincremental = no\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.incremental, 1); }},
      {"site 0", std::string(kFullConfig) + "[advanced]\nsite = 0\n", 0,
       [](const Settings& s) { EXPECT_EQ(s.site, 0); }},
      {"site neither 0 nor 1 keeps the default",
       std::string(kFullConfig) + "[advanced]\nsite = 2\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.site, 1); }},
      {"connections 1", std::string(kFullConfig) + "[advanced]\nconnections = 1\n", 0,
       [](const Settings& s) { EXPECT_EQ(s.connections, 1); }},
      {"connections 64", std::string(kFullConfig) + "[advanced]\nconnections = 64\n", 0,
       [](const Settings& s) { EXPECT_EQ(s.connections, 64); }},
      {"advanced is read even when config stops early", "[config]\n[advanced]\npage_wait = 0\n", 1,
       [](const Settings& s) {
         // The empty [config] gives the one report. A wait of 0 is a value of its own and must
         // differ from an unset page_wait, so has_value() is checked as well as the number.
         ASSERT_TRUE(s.page_wait.has_value());
         EXPECT_EQ(*s.page_wait, 0.0);
       }},
      {"metadata off by default", kFullConfig, 0,
       [](const Settings& s) { EXPECT_FALSE(s.metadata_json || s.metadata_xmp); }},
      {"metadata json", std::string(kFullConfig) + "[advanced]\nmetadata = json\n", 0,
       [](const Settings& s) { EXPECT_TRUE(s.metadata_json && !s.metadata_xmp); }},
      {"metadata xmp", std::string(kFullConfig) + "[advanced]\nmetadata = xmp\n", 0,
       [](const Settings& s) { EXPECT_TRUE(!s.metadata_json && s.metadata_xmp); }},
      {"metadata both, either order, spaced",
       std::string(kFullConfig) + "[advanced]\nmetadata = xmp , json\n", 0,
       [](const Settings& s) { EXPECT_TRUE(s.metadata_json && s.metadata_xmp); }},
      {"metadata empty is off", std::string(kFullConfig) + "[advanced]\nmetadata =\n", 0,
       [](const Settings& s) { EXPECT_FALSE(s.metadata_json || s.metadata_xmp); }},
      {"metadata with an unknown word is reported and stays off",
       std::string(kFullConfig) + "[advanced]\nmetadata = json,exif\nconnections = 2\n", 1,
       [](const Settings& s) {
         // The list is taken whole or not at all: "json" is a known word, but "exif" beside it
         // leaves both flags off. connections shows that the next key is still read.
         EXPECT_FALSE(s.metadata_json || s.metadata_xmp);
         EXPECT_EQ(s.connections, 2);
       }},
      {"social off by default", kFullConfig, 0,
       [](const Settings& s) {
         EXPECT_FALSE(s.social_comments || s.social_notes || s.social_people || s.social_faves);
       }},
      {"social words in any order, spaced",
       std::string(kFullConfig) + "[advanced]\nsocial = faves , comments,people\n", 0,
       [](const Settings& s) {
         EXPECT_TRUE(s.social_comments && s.social_people && s.social_faves);
         EXPECT_FALSE(s.social_notes);
       }},
      {"social with an unknown word is reported and asks nothing",
       std::string(kFullConfig) + "[advanced]\nsocial = notes,tags\nconnections = 2\n", 1,
       [](const Settings& s) {
         // As with metadata, one unknown word voids the list, so "notes" in "notes,tags" has no
         // effect either.
         EXPECT_FALSE(s.social_comments || s.social_notes || s.social_people || s.social_faves);
         EXPECT_EQ(s.connections, 2);
       }},
      {"a lone percent sign in language is one report, the rest still read",
       std::string(kFullConfig) + "[advanced]\nlanguage = 50%\nconnections = 2\n", 1,
       [](const Settings& s) {
         // The same lone percent sign that ends the reading in api costs just this one value here.
         EXPECT_EQ(s.language, "");
         EXPECT_EQ(s.connections, 2);
         EXPECT_EQ(s.mes_clear, 1);
       }},
      {"a reference to a missing key in language",
       std::string(kFullConfig) + "[advanced]\nlanguage = %(missing)s\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.language, ""); }},
      {"a reference that cannot be expanded in the optional secret keeps the ordered keys",
       replace_line(kFullConfig, "api = KEY\n", "api = KEY\napi_secret = %(nope)s\n"), 1,
       [](const Settings& s) {
         // api_secret stands right after api in the file, yet its failure doesn't stop the ordered
         // keys: mes_clear, the last of them, is still read.
         EXPECT_EQ(s.api_secret, "");
         EXPECT_EQ(s.api_st, "KEY");
         EXPECT_EQ(s.mes_clear, 1);
       }},
      {"incremental with a leading zero or sign is neither 0 nor 1",
       std::string(kFullConfig) + "[advanced]\nincremental = 00\n", 1,
       [](const Settings& s) { EXPECT_EQ(s.incremental, 1); }},
      {"metadata in capitals is no value we know",
       std::string(kFullConfig) + "[advanced]\nmetadata = JSON\n", 1,
       [](const Settings& s) { EXPECT_FALSE(s.metadata_json); }},
  };
  // The cases share one recorder and one settings object, so the recorder is cleared before each
  // load, and the load itself must wipe what the previous case set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui_.clear();
    load(c.text);
    EXPECT_EQ(gui_.error_reports(), c.reports);
    // Also proves that nothing besides reports was written: 2 reports must give exactly 8 lines,
    // and 0 reports none.
    EXPECT_EQ(gui_.lines().size(), static_cast<std::size_t>(4 * c.reports));
    c.check(settings());
  }
}

// The config text with `key`'s line replaced by "key = value".
std::string with_value(const std::string& key, const std::string& value) {
  std::string text = kFullConfig;
  // The leading line break ties the match to the start of a line, so a key "fix" would not match
  // inside "time_fix". It also means a key on the very first line is not found, which the [config]
  // header rules out.
  const auto at = text.find("\n" + key + " = ");
  EXPECT_NE(at, std::string::npos) << key;
  const auto end = text.find('\n', at + 1);
  // `at` is the line break before the key and `end` the one after the value; both are kept. For
  // "\nsort = 4\n" at 0, end is 9, so 8 characters from position 1 are replaced.
  return text.replace(at + 1, end - at - 1, key + " = " + value);
}

// Checks both edges of each range, the numbers just outside them, and numbers at and beyond the
// limits of long long. Unlike letters in sort, a number out of range must not stop the ordered
// reading.
TEST_F(SettingsTest, NumberOutsideItsRangeIsReportedOnceAndTakesItsDefault) {
  // The pointer to member lets one loop read a different field for each key. The bounds are
  // inclusive.
  struct Row {
    const char* key;
    long long Settings::*field;
    long long low, high;
  };
  const Row rows[] = {
      {"sort", &Settings::sort, 0, 6},
      {"media", &Settings::_media, 0, 2},
      {"style", &Settings::_style, 0, 4},
      {"color", &Settings::_color, 0, 15},
      {"orientation", &Settings::orientation, 0, 3},
      {"license", &Settings::_license, 0, 6},
      {"start_page", &Settings::start_page, 1, 100000},
      {"end_page", &Settings::end_page, 0, 100000},
      {"yahoo_api_type", &Settings::yahoo_api_type, 0, 1},
      {"yahoo_api_category", &Settings::yahoo_api_category, 0, 1},
      {"radio_check", &Settings::_radio_check, 0, 3},
  };
  for (const Row& row : rows) {
    // Taken from a fresh Settings because the defaults differ: start_page falls back to 1, sort to
    // 0.
    const long long fallback = Settings{}.*row.field;
    // For sort this gives 0 and 6 as accepted, -1 and 7 as refused.
    const std::pair<std::string, bool> values[] = {
        {std::to_string(row.low), true},      {std::to_string(row.high), true},
        {std::to_string(row.low - 1), false}, {std::to_string(row.high + 1), false},
        {"9223372036854775807", false},       {"-9223372036854775808", false},
        {"99999999999999999999", false},  // beyond any whole number the program holds
    };
    for (const auto& [value, accepted] : values) {
      SCOPED_TRACE(std::string(row.key) + " = " + value);
      gui_.clear();
      load(with_value(row.key, value));
      EXPECT_EQ(gui_.error_reports(), accepted ? 0 : 1);
      // stoll runs just for accepted values. It would throw on 99999999999999999999, which doesn't
      // fit a long long.
      EXPECT_EQ(settings().*row.field, accepted ? std::stoll(value) : fallback);
      // Reading went on to the last key.
      EXPECT_EQ(settings().mes_clear, 1);
      if (!accepted) {
        // Guards the indexing below, which needs a report to exist.
        ASSERT_EQ(gui_.error_texts().size(), 1u);
        EXPECT_NE(gui_.error_texts()[0].find(row.key), std::string::npos);
        EXPECT_NE(gui_.error_texts()[0].find(value), std::string::npos);
      }
    }
  }
  // Several at once: one report each, in reading order.
  gui_.clear();
  // The two bad numbers fall back to 0 and 1 separately, while end_page, read after both, keeps
  // its 9.
  load(replace_line(replace_line(kFullConfig, "sort = 4", "sort = 7"), "start_page = 3",
                    "start_page = 9223372036854775807"));
  EXPECT_EQ(gui_.error_reports(), 2);
  EXPECT_EQ(settings().sort, 0);
  EXPECT_EQ(settings().start_page, 1);
  EXPECT_EQ(settings().end_page, 9);
}

// UTF-16 with its byte-order mark, from UTF-8 text (BMP characters only).
std::string utf16(const std::string& utf8, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (std::size_t i = 0; i < utf8.size();) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative and be
    // taken for ASCII in the next test.
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    if (c < 0x80) {
      cp = c, i += 1;
    } else if (c < 0xE0) {
      cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F), i += 2;
    } else {
      // The masks strip the marker bits and leave 4, 6 and 6 bits. For 猫, the bytes E7 8C AB give
      // 0x7000 | 0x300 | 0x2B = 0x732B.
      cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F), i += 3;
    }
    const char hi = static_cast<char>(cp >> 8), lo = static_cast<char>(cp & 0xFF);
    // Built from two characters, not from a C string, so the zero byte that ASCII text has as its
    // high half is kept. 0x732B is written as 2B 73 in little-endian order and 73 2B in
    // big-endian.
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST_F(SettingsTest, WindowsEncodingsAreReadAsUtf8) {
  std::string text;  // with Windows line breaks
  // Working byte by byte is fine for UTF-8, since no byte of a multibyte character equals a line
  // break.
  for (char c : replace_line(kFullConfig, "down_folder = /tmp/dl/", "down_folder = /tmp/猫の写真/"))
    text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // "猫の写真" in CP932 (Shift_JIS), "/" and the rest are ASCII.
  const std::string cp932 = replace_line(kFullConfig, "down_folder = /tmp/dl/",
                                         "down_folder = /tmp/\x94\x4C\x82\xCC\x8E\xCA\x90\x5E/");
  const std::pair<const char*, std::string> rows[] = {
      {"UTF-16LE", utf16(text, true)},
      {"UTF-16BE", utf16(text, false)},
      {"CP932", cp932},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + text},
  };
  // The CP932 row has plain line breaks and no mark, so it must be recognised by its bytes alone.
  // The other rows start with a byte-order mark, which must not become part of the section header.
  for (const auto& [label, bytes] : rows) {
    SCOPED_TRACE(label);
    gui_.clear();
    load(bytes);
    EXPECT_EQ(gui_.error_reports(), 0) << (gui_.error_texts().empty() ? "" : gui_.error_texts()[0]);
    EXPECT_EQ(settings().local_folder, "/tmp/猫の写真/");
    EXPECT_EQ(settings().mes_clear, 1);
  }
}

TEST_F(SettingsTest, TextValidInNoEncodingIsReportedWithItsLine) {
  // Line 4 holds a byte that begins no UTF-8 or CP932 character (0xFF);
  // line 2 is valid CP932 but not UTF-8.
  const std::pair<const char*, std::string> rows[] = {
      {"UTF-8/CP932", "[config]\ndown_folder = \x94\x4C\ntime_fix = 1\napi = K\xFF\n"},
      {"UTF-16LE with a lone surrogate", std::string("\xFF\xFE[\0c\0]\0\n\0a\0\n\0\x00\xD8", 16)},
  };
  for (const auto& [label, bytes] : rows) {
    SCOPED_TRACE(label);
    gui_.clear();
    load(bytes);
    ASSERT_EQ(gui_.error_reports(), 1);
    // Even the valid down_folder before the bad byte is not taken: a file that can't be decoded is
    // refused as a whole.
    EXPECT_EQ(settings().local_folder, "./");
  }
  gui_.clear();
  load(rows[0].second);
  EXPECT_NE(gui_.error_texts()[0].find("line 4 is not CP932"), std::string::npos)
      << gui_.error_texts()[0];
  // The bad byte is shown as the four characters \xFF, which keeps the report readable.
  EXPECT_NE(gui_.error_texts()[0].find("K\\xFF"), std::string::npos) << gui_.error_texts()[0];
  gui_.clear();
  load(rows[1].second);
  EXPECT_NE(gui_.error_texts()[0].find("line 3"), std::string::npos) << gui_.error_texts()[0];
}

TEST_F(SettingsTest, ReferencesThatGrowWithoutBoundAreReported) {
  // Keys that each hold eight references to the one before: 8^7 copies of
  // the first value (200 MB) if expanded.
  std::string text = "[config]\nk0 = " + std::string(100, 'x') + "\n";
  // Each step multiplies the length by 8: k1 expands to 800 bytes, k2 to 6400, k3 to 51200 and k4
  // to 409600, which already passes 64 KiB.
  for (int k = 1; k <= 7; ++k) {
    text += "k" + std::to_string(k) + " = ";
    for (int r = 0; r < 8; ++r) text += "%(k" + std::to_string(k - 1) + ")s";
    text += "\n";
  }
  text += std::string(kFullConfig).substr(9);  // the keys after "[config]\n"
  // api is the one ordered key that uses the chain, so the failure falls on it and ends the
  // reading there.
  text = replace_line(text, "api = KEY", "api = %(k7)s");
  load(text);
  ASSERT_EQ(gui_.error_reports(), 1);
  EXPECT_NE(gui_.error_texts()[0].find("64 KiB"), std::string::npos) << gui_.error_texts()[0];
  EXPECT_EQ(settings().time_fix, 1);  // read before api
  EXPECT_EQ(settings().api_st, "");
}

TEST_F(SettingsTest, NoFileGivesDefaultsSilently) {
  // Left in the shared settings on purpose: a missing file must still reset them, not leave the
  // old values standing.
  settings().api_st = "left over";
  setting_from_file((dir_ / "absent.ini").string(), gui_);
  const Settings& s = settings();
  EXPECT_TRUE(gui_.messages().empty());
  EXPECT_EQ(s.local_folder, "./");
  EXPECT_EQ(s.api_st, "");
  EXPECT_EQ(s.time_fix, 0);
  EXPECT_EQ(s._o + s._normal + s.max_size + s.hash_sqlite + s.wget_flag + s._radio_check, 0);
  EXPECT_EQ(s.start_page, 1);
  EXPECT_FALSE(s.page_wait.has_value());
  EXPECT_EQ(s.connections, 8);
}

// A running total of reports is checked through a series of file changes, so the recorder is not
// cleared and the order of the steps matters.
TEST_F(SettingsTest, AProblemIsReportedOncePerChangeOfTheFile) {
  const auto path = dir_ / "setting.ini";
  const std::string bad_sort = replace_line(kFullConfig, "sort = 4", "sort = 9");
  load(bad_sort);
  ASSERT_EQ(gui_.error_reports(), 1);
  // Each Start reads the file again; the same bytes say nothing new.
  for (int start = 0; start < 3; ++start) {
    // 5 is neither the default nor the file's 9, so a 0 afterwards proves that the file was read
    // again. reread_settings takes no path and works on the file loaded before.
    settings().sort = 5;
    reread_settings(gui_);
    EXPECT_EQ(settings().sort, 0);  // still read again, not kept from before
  }
  EXPECT_EQ(gui_.error_reports(), 1);

  // Another problem, and then the first one back: each change is reported.
  std::ofstream(path, std::ios::binary) << replace_line(kFullConfig, "media = 2", "media = 7");
  reread_settings(gui_);
  EXPECT_EQ(gui_.error_reports(), 2);
  EXPECT_NE(gui_.error_texts().back().find("media"), std::string::npos);
  // sort is valid again in this text and must return to 4, which shows that the earlier problem
  // left nothing behind.
  EXPECT_EQ(settings().sort, 4);
  std::ofstream(path, std::ios::binary) << bad_sort;
  reread_settings(gui_);
  // The same bytes a second time add nothing, so the total rises by one, to 3. The bytes were seen
  // earlier in the test, but what counts is the difference from the last read.
  reread_settings(gui_);
  EXPECT_EQ(gui_.error_reports(), 3);

  // A file mended and broken again the same way is a change too.
  std::ofstream(path, std::ios::binary) << kFullConfig;
  // This reading of the good file is needed: without it the next one would find the same bytes as
  // the last time and stay silent.
  reread_settings(gui_);
  std::ofstream(path, std::ios::binary) << bad_sort;
  reread_settings(gui_);
  EXPECT_EQ(gui_.error_reports(), 4);

  // Starting afresh reports what the file holds, read before or not.
  setting_from_file(path.string(), gui_);
  // The bytes are unchanged since the last read, yet setting_from_file reports again where
  // reread_settings would not.
  EXPECT_EQ(gui_.error_reports(), 5);
}

// A choice offers one entry per number its key takes, and every word it
// offers is one the key may hold: the dialog can write nothing the reader
// refuses.
TEST(SettingKeys, ChoicesOfferOnlyWhatTheKeyHolds) {
  // Counts the keys looked at, so the test can't pass just because no key offers choices.
  int choices = 0;
  for (const SettingKey& key : setting_keys()) {
    if (key.choices.empty()) continue;
    SCOPED_TRACE(key.name);
    ++choices;
    if (key.number != nullptr) {
      if (key.ranged) {
        // An entry's position is the number it stands for, so the range has to start at 0. A range
        // of 0 to 6 then needs seven entries.
        EXPECT_EQ(key.low, 0);
        EXPECT_EQ(static_cast<long long>(key.choices.size()), key.high - key.low + 1);
      }
      for (std::size_t n = 0; n < key.choices.size(); ++n)
        EXPECT_NO_THROW(check_setting_value(key, std::to_string(n)));
    } else {
      for (const SettingChoice& c : key.choices) {
        EXPECT_NO_THROW(check_setting_value(key, c.wire)) << c.wire;
        // The label is a pointer, so a choice without one would show up here as null.
        EXPECT_NE(c.label, nullptr);
      }
    }
  }
  EXPECT_GT(choices, 0);
  // A number without an entry asks nothing of the service.
  Settings s;
  // Setting the field directly bypasses the reader's range of 0 to 2, so setting_wire itself has
  // to cope with a number past the last entry.
  s._media = 3;
  EXPECT_EQ(setting_wire(s, "media"), "");
  s._media = 2;
  EXPECT_EQ(setting_wire(s, "media"), "&media=photo");
}

TEST(ErrorReport, FourLinesNamingTypeMessageAndLine) {
  test::RecordingGui gui;
  int line = 0;
  try {
    throw HttpError("http://x/a.jpg: status 404");
  } catch (...) {
    // The report names the line where the macro stands, so QB_ERROR_MES must stay directly below
    // this statement; a line put between them breaks the check.
    line = __LINE__ + 1;
    QB_ERROR_MES(gui);
  }
  try {
    // An int carries no message and is no std::exception, so the report has to fall back to
    // "unknown" and an empty text.
    throw 42;
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  const auto l = gui.lines();
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0], "=== エラー内容 ===");
  EXPECT_EQ(l[1], "type:quillaby::HttpError");
  EXPECT_EQ(l[2], "error:http://x/a.jpg: status 404");
  EXPECT_EQ(l[3], "エラー行番号" + std::to_string(line));
  // The second report starts at index 4 with its heading, so its type is at 5 and its message at
  // 6.
  EXPECT_EQ(l[5], "type:unknown");
  EXPECT_EQ(l[6], "error:");
}

}  // namespace
}  // namespace quillaby
