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

std::string replace_line(std::string text, const std::string& from, const std::string& to) {
  const auto p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  return text.replace(p, from.size(), to);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb_settings_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void load(const std::string& text) {
    const auto path = dir_ / "setting.ini";
    std::ofstream(path, std::ios::binary) << text;
    setting_from_file(path.string(), gui_);
  }

  fs::path dir_;
  test::RecordingGui gui_;
};

struct Case {
  const char* name;
  std::string text;
  int reports;
  std::function<void(const Settings&)> check;
};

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
      {"only down_folder: stops at time_fix", "[config]\ndown_folder = ./x/\n", 1,
       [](const Settings& s) {
         EXPECT_EQ(s.local_folder, "./x/");
         EXPECT_EQ(s.time_fix, 0);
         EXPECT_EQ(s.api_st, "");
         EXPECT_EQ(s.start_page, 1);
       }},
      {"letters in sort: earlier keys kept, sort and later default",
       replace_line(kFullConfig, "sort = 4", "sort = abc"), 1,
       [](const Settings& s) {
         EXPECT_EQ(s.local_folder, "/tmp/dl/");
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
         EXPECT_EQ(s.local_folder, "/t/100%/");
         EXPECT_EQ(s.api_st, "K%Y");
         EXPECT_EQ(s.mes_clear, 1);
       }},
      {"signed numbers with white space",
       replace_line(kFullConfig, "end_page = 9", "end_page =  -2 "), 0,
       [](const Settings& s) { EXPECT_EQ(s.end_page, -2); }},
      {"a lone percent sign ends the reading at that key",
       replace_line(kFullConfig, "api = KEY", "api = 50%"), 1,
       [](const Settings& s) {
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
           "page_wait = 0.25\n",
       0,
       [](const Settings& s) {
         EXPECT_EQ(s.api_base, "http://127.0.0.1:8080");
         EXPECT_EQ(s.web_base, "http://127.0.0.1:1");
         EXPECT_EQ(s.static_base, "http://127.0.0.1:2/f{farm}");
         EXPECT_EQ(s.geocoder_base, "http://127.0.0.1:3");
         ASSERT_TRUE(s.page_wait.has_value());
         EXPECT_DOUBLE_EQ(*s.page_wait, 0.25);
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
      {"advanced is read even when config stops early", "[config]\n[advanced]\npage_wait = 0\n", 1,
       [](const Settings& s) {
         ASSERT_TRUE(s.page_wait.has_value());
         EXPECT_EQ(*s.page_wait, 0.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui_.clear();
    load(c.text);
    EXPECT_EQ(gui_.error_reports(), c.reports);
    EXPECT_EQ(gui_.lines().size(), static_cast<std::size_t>(4 * c.reports));
    c.check(settings());
  }
}

TEST_F(SettingsTest, NoFileGivesDefaultsSilently) {
  settings().api_st = "left over";
  run_state().main_loop = false;
  setting_from_file((dir_ / "absent.ini").string(), gui_);
  const Settings& s = settings();
  EXPECT_TRUE(gui_.messages().empty());
  EXPECT_EQ(s.local_folder, "./");
  EXPECT_EQ(s.api_st, "");
  EXPECT_EQ(s.time_fix, 0);
  EXPECT_EQ(s._o + s._normal + s.max_size + s.hash_sqlite + s.wget_flag + s._radio_check, 0);
  EXPECT_EQ(s.start_page, 1);
  EXPECT_FALSE(s.page_wait.has_value());
  EXPECT_TRUE(run_state().main_loop);
  EXPECT_TRUE(run_state().end_flag);
}

TEST(ErrorReport, FourLinesNamingTypeMessageAndLine) {
  test::RecordingGui gui;
  int line = 0;
  try {
    throw HttpError("http://x/a.jpg: status 404");
  } catch (...) {
    line = __LINE__ + 1;
    QB_ERROR_MES(gui);
  }
  try {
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
  EXPECT_EQ(l[5], "type:unknown");
  EXPECT_EQ(l[6], "error:");
}

}  // namespace
}  // namespace quillaby
