// Post-processing of a saved image: when the EXIF tool is started and with
// what, the two "missing" messages, and file times from the date taken.
//
// The tool is looked up in the working folder, so each test runs in a fresh
// temporary folder. A stand-in "exif_write.exe" script records its arguments;
// the real tool has its own test (test_exif_tool.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>

#include "core/settings.h"
#include "download/post.h"
#include "recording_gui.h"
#include "scoped_tz.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;

// Calls after_down on small files and reads the outcome from three places: the arguments a shell
// script in the tool's place wrote to calls.bin, the access and modification times of the file,
// and what RecordingGui kept. A test usually installs the script, creates the image with saved(),
// which gives it a known old time, and then runs post(). Working folder, settings() and TZ hold
// for the whole process, so PostTest and ScopedTz restore or reset them afterwards.
const char* const kMissingTool = ":exif_write.exeがありません。";

struct FileTimes {
  std::time_t atime, mtime;
  bool operator==(const FileTimes&) const = default;
};

// Lets GoogleTest print both times when a comparison fails.
std::ostream& operator<<(std::ostream& os, const FileTimes& t) {
  return os << "{atime " << t.atime << ", mtime " << t.mtime << "}";
}

// Whole seconds only. A failed stat is recorded as a test failure and the function still returns,
// with both times 0.
FileTimes times_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_atim.tv_sec, st.st_mtim.tv_sec};
}

// The UTC moment of a calendar time, worked out without the local zone.
std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
  // tm counts years from 1900 and months from 0, so July 2015 is stored as 115 and 6.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm ignores TZ, so the expected moments do not depend on the zone a test has set.
  return ::timegm(&tm);
}

class PostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string templ = (fs::temp_directory_path() / "qb_post_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and templ holds the real name only afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::current_path(dir_);
    settings() = Settings{};
    settings().local_folder = dir_.string() + "/";
    settings()._exif = 1;
    settings().time_fix = 1;
  }
  void TearDown() override {
    // The process leaves the folder before it is deleted, so the next test can still ask for its
    // current folder.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    settings() = Settings{};
  }

  // The stand-in tool: appends to calls.bin its argument count on a line,
  // then every argument ended by a NUL; given the path alone, copies its
  // standard input to stdin.bin; then changes the file's times, as
  // writing metadata would, and exits with `status`.
  void install_tool(bool executable = true, int status = 0) {
    std::ofstream(dir_ / "exif_write.exe") << "#!/bin/sh\n"
                                              "printf '%s\\n' \"$#\" >> calls.bin\n"
                                              "printf '%s\\0' \"$@\" >> calls.bin\n"
                                              "[ \"$#\" = 1 ] && cat > stdin.bin\n"
                                              "touch -- \"$1\"\n"
                                              "exit "
                                           << status << "\n";
    fs::permissions(dir_ / "exif_write.exe", executable
                                                 ? fs::perms::owner_all
                                                 : fs::perms::owner_read | fs::perms::owner_write);
  }

  // Every recorded run of the stand-in, as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    std::ifstream in(dir_ / "calls.bin", std::ios::binary);
    std::vector<std::vector<std::string>> out;
    std::string count;
    // Without calls.bin the first read fails and the list is empty. The limit of 100 bounds the
    // loop if the file is not in the expected form.
    while (out.size() < 100 && std::getline(in, count)) {
      // The count says how many NUL-ended texts follow, so empty arguments keep their place and
      // the next read starts at the next run's count.
      std::vector<std::string> args(std::stoul(count));
      for (auto& a : args) std::getline(in, a, '\0');
      out.push_back(args);
    }
    return out;
  }

  // A saved file with times far from any date the tests use.
  std::string saved(const std::string& name) {
    const auto path = dir_ / name;
    std::ofstream(path) << "image";
    // Both times become second 1000000000, in September 2001. The tests compare with this number
    // to tell whether the times were changed.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
    return path.string();
  }

  // Of the five texts, the first four go to the tool and the last is the date taken. The empty
  // text after them means no sub folder.
  void post(const std::string& url, const std::string& datetaken = "2015-07-04 12:34:56") {
    after_down(url, {"title", "a;b", "description", "owner", datetaken}, "", gui_);
  }

  fs::path old_cwd_, dir_;
  test::RecordingGui gui_;
};

// The address is searched for "jpg" or "JPG" anywhere, not just at its end: a .png below a jpg
// folder starts the tool, while "Jpg" and "jpeg" do not.
TEST_F(PostTest, ToolRunsOnlyWhenTheAddressHoldsJpgSomewhere) {
  install_tool();
  struct Row {
    const char* url;
    const char* file;
    bool started;
  } rows[] = {
      {"https://farm1.example/1/2_abc_b.jpg", "2_abc_b.jpg", true},
      {"https://farm1.example/1/2_abc_b.JPG", "2_abc_b.JPG", true},
      {"https://farm1.example/jpg/2_abc_o.png", "2_abc_o.png", true},
      {"https://farm1.example/1/2_abc_o.png", "2_abc_o.png", false},
      {"https://farm1.example/1/2_abc_o.Jpg", "2_abc_o.Jpg", false},
      {"https://farm1.example/1/2_abc_o.jpeg", "2_abc_o.jpeg", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // The script appends, so the runs of earlier rows have to be cleared before counting.
    fs::remove(dir_ / "calls.bin");
    gui_.clear();
    const std::string path = saved(row.file);
    post(row.url);
    EXPECT_EQ(calls().size(), row.started ? 1u : 0u);
    // The streamed text is evaluated only on failure, so front() is not reached while the list is
    // empty.
    EXPECT_TRUE(gui_.lines().empty()) << gui_.lines().front();
    // Times are set either way.
    EXPECT_NE(times_of(path).mtime, 1000000000);
  }
}

TEST_F(PostTest, ToolGetsTheFileAndTheFourTextsUnchanged) {
  install_tool();
  saved("9_x_b.jpg");
  // Leading dashes, spaces, semicolons and an empty text each have to arrive as one argument. The
  // fifth text, the date, is not passed on.
  after_down("https://farm1.example/1/9_x_b.jpg",
             {"-猫 の写真", "猫;-tag;two words", "", "--help", ""}, "", gui_);
  const std::vector<std::vector<std::string>> expected = {
      {settings().local_folder + "/9_x_b.jpg", "-猫 の写真", "猫;-tag;two words", "", "--help"}};
  EXPECT_EQ(calls(), expected);
  EXPECT_TRUE(gui_.lines().empty());
}

// The date taken and the place follow the texts when the photo has either,
// for the tool to add where the file lacks them; a date the service marks
// unknown is not given, though the file's times still take it.
TEST_F(PostTest, ToolGetsTheDateTakenAndPlaceWhenThePhotoHasThem) {
  install_tool();
  const std::string taken = "2015-07-04 12:34:56";
  struct Row {
    const char* name;
    bool unknown;
    const char* latitude;
    const char* longitude;
    std::vector<std::string> added;
  };
  const Row rows[] = {
      {"date and place", false, "35.675", "-139.7625", {taken, "35.675", "-139.7625"}},
      {"date only", false, "", "", {taken, "", ""}},
      {"unknown date, a place", true, "35.675", "139.7625", {"", "35.675", "139.7625"}},
      {"unknown date, no place", true, "", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "calls.bin");
    const std::string path = saved("4_b.jpg");
    PhotoMeta meta{"t", "a", "d", "o", taken};
    meta.datetaken_unknown = row.unknown;
    meta.latitude = row.latitude;
    meta.longitude = row.longitude;
    after_down("https://farm1.example/1/4_b.jpg", meta, "", gui_);
    std::vector<std::string> expected = {settings().local_folder + "/4_b.jpg", "t", "a", "d", "o"};
    expected.insert(expected.end(), row.added.begin(), row.added.end());
    EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{expected});
    EXPECT_NE(times_of(path).mtime, 1000000000);
    EXPECT_EQ(gui_.error_reports(), 0);
  }
}

// A text the system would refuse as an argument (over 128 KiB) goes on the
// tool's standard input with the others; the path stays the one argument.
TEST_F(PostTest, TextTooLongForAnArgumentGoesOnStandardInput) {
  install_tool();
  saved("long.jpg");
  const std::string description(200 * 1024, 'd');
  after_down("https://farm1.example/1/long.jpg", {"title", "a;b", description, "owner", ""}, "",
             gui_);
  EXPECT_EQ(gui_.error_reports(), 0) << ::testing::PrintToString(gui_.error_texts());
  EXPECT_EQ(calls(),
            std::vector<std::vector<std::string>>{{settings().local_folder + "/long.jpg"}});
  std::ifstream in(dir_ / "stdin.bin", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == std::string("title\0a;b\0", 10) + description + std::string("\0owner\0", 7));
}

// The tool follows links on purpose, and times set through a link change
// what it names: neither step touches a file that is a link, or that lies
// in a folder leading out of the download folder.
TEST_F(PostTest, PostStepsNeverFollowALinkOutOfTheDownloadFolder) {
  install_tool();
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside");
  fs::create_directory(outside);
  const fs::path target = outside / "l.jpg";
  std::ofstream(target) << "not ours";
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
  fs::create_symlink(target, dir_ / "l.jpg");
  fs::create_directory_symlink(outside, dir_ / "away");
  for (const std::string& path : {(dir_ / "l.jpg").string(), (dir_ / "away" / "l.jpg").string()}) {
    SCOPED_TRACE(path);
    gui_.clear();
    after_save("https://farm1.example/1/l.jpg", path, {"title", "", "", "", "2015-07-04 12:34:56"},
               gui_);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(times_of(target.string()), (FileTimes{1000000000, 1000000000}));
    EXPECT_EQ(gui_.error_reports(), 2) << ::testing::PrintToString(gui_.error_texts());
  }
  fs::remove_all(outside);
}

TEST_F(PostTest, ToolIsNotRunWhenExifIsOff) {
  install_tool();
  // Only 1 switches the tool on; 2 has to behave like 0.
  for (long long flag : {0LL, 2LL}) {
    SCOPED_TRACE(flag);
    settings()._exif = flag;
    saved("1_b.jpg");
    post("https://farm1.example/1/1_b.jpg");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(gui_.lines().empty());
  }
}

TEST_F(PostTest, MissingToolIsLoggedOncePerCall) {
  const std::string path = saved("5_b.jpg");
  post("https://farm1.example/1/5_b.jpg");
  post("https://farm1.example/1/5_b.jpg");
  // A missing tool is an ordinary log line, without a path in front and without an error report.
  EXPECT_EQ(gui_.lines(), (std::vector<std::string>{kMissingTool, kMissingTool}));
  EXPECT_EQ(gui_.error_reports(), 0);
  // Times are still set.
  EXPECT_NE(times_of(path).mtime, 1000000000);
}

TEST_F(PostTest, MissingImageIsLoggedWithItsPathAndTheToolNotRun) {
  install_tool();
  // With an empty date the step that sets the times has nothing to do, so it adds no report about
  // the missing file.
  post("https://farm1.example/1/gone_b.jpg", "");
  const std::string path = settings().local_folder + "/gone_b.jpg";
  // The same message serves a missing image; only the path in front tells the two cases apart.
  EXPECT_EQ(gui_.lines(), (std::vector<std::string>{path + kMissingTool}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(PostTest, ToolThatCannotStartIsReportedAndTimesStillSet) {
  install_tool(/*executable=*/false);
  const std::string path = saved("7_b.jpg");
  post("https://farm1.example/1/7_b.jpg");
  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_TRUE(gui_.has_line("type:quillaby::ProcessError"));
  ASSERT_EQ(gui_.error_texts().size(), 1u);
  EXPECT_NE(gui_.error_texts()[0].find("exif_write.exe"), std::string::npos);
  EXPECT_NE(times_of(path).mtime, 1000000000);
}

TEST_F(PostTest, ToolThatFailsIsReportedOnceNamingTheFile) {
  // This tool starts and records its run, then exits with 3; the report has to name both the image
  // and that status.
  install_tool(/*executable=*/true, /*status=*/3);
  const std::string path = saved("8_b.jpg");
  post("https://farm1.example/1/8_b.jpg");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_TRUE(gui_.has_line("type:quillaby::ProcessError"));
  ASSERT_EQ(gui_.error_texts().size(), 1u);
  EXPECT_NE(gui_.error_texts()[0].find(settings().local_folder + "/8_b.jpg"), std::string::npos)
      << gui_.error_texts()[0];
  EXPECT_NE(gui_.error_texts()[0].find("status 3"), std::string::npos) << gui_.error_texts()[0];
  // The times are set all the same.
  EXPECT_NE(times_of(path).mtime, 1000000000);
}

TEST_F(PostTest, TimesAreTheDateTakenReadAsLocalTime) {
  // The tool runs first and touches the file; the times set afterwards win.
  install_tool();
  struct Row {
    const char* tz;
    const char* datetaken;
    std::time_t expected;
  } rows[] = {
      {"Asia/Tokyo", "2015-07-04 12:34:56", utc(2015, 7, 4, 12 - 9, 34, 56)},
      {"Asia/Tokyo", "2015-01-10 00:00:00", utc(2015, 1, 9, 24 - 9, 0, 0)},
      // New York keeps daylight saving time in July, standard time in January.
      {"America/New_York", "2015-07-04 12:34:56", utc(2015, 7, 4, 12 + 4, 34, 56)},
      {"America/New_York", "2015-01-10 00:00:00", utc(2015, 1, 10, 0 + 5, 0, 0)},
      // The strptime directives take one-digit fields too.
      {"America/New_York", "2015-1-9 7:5:3", utc(2015, 1, 9, 7 + 5, 5, 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tz) + " " + row.datetaken);
    ASSERT_TRUE(fs::exists(fs::path("/usr/share/zoneinfo") / row.tz)) << "tzdata is missing";
    test::ScopedTz tz(row.tz);
    const std::string path = saved("3_b.jpg");
    post("https://farm1.example/1/3_b.jpg", row.datetaken);
    EXPECT_EQ(times_of(path), (FileTimes{row.expected, row.expected}));
    EXPECT_EQ(gui_.error_reports(), 0);
  }
  EXPECT_EQ(calls().size(), std::size(rows));
}

TEST_F(PostTest, DateTakenNotMatchingThePatternIsReportedAndTimesKept) {
  // The whole text has to match, so a zone, a fraction or a space at either end is refused, and so
  // are a two-digit year, a missing part and impossible values such as 30 February or hour 24.
  const char* const bad[] = {
      "2015-07-04 12:34:56+09:00", "2015-07-04 12:34:56.250", "2015-07-04 12:34:56Z",
      "2015-07-04 12:34:56 ",      "2015-07-04T12:34:56",     " 2015-07-04 12:34:56",
      "15-07-04 12:34:56",         "2015-07-04 12:34",        "2015-02-30 12:00:00",
      "2015-13-01 12:00:00",       "2015-07-04 24:00:00",     "yesterday",
  };
  // With the tool off, the one report counted below can come only from the date.
  settings()._exif = 0;
  for (const char* datetaken : bad) {
    SCOPED_TRACE(datetaken);
    gui_.clear();
    const std::string path = saved("4.png");
    post("https://farm1.example/1/4.png", datetaken);
    EXPECT_EQ(gui_.error_reports(), 1);
    EXPECT_TRUE(gui_.has_line("type:quillaby::ParseError"));
    ASSERT_EQ(gui_.error_texts().size(), 1u);
    EXPECT_NE(gui_.error_texts()[0].find(datetaken), std::string::npos);
    EXPECT_EQ(times_of(path), (FileTimes{1000000000, 1000000000}));
  }
}

TEST_F(PostTest, TimesLeftAloneWhenDateEmptyOrFeatureOff) {
  // Only time_fix 1 together with a date changes the times; 2 counts as off, and an empty date is
  // skipped without a message.
  struct Row {
    long long time_fix;
    const char* datetaken;
  } rows[] = {{1, ""}, {0, "2015-07-04 12:34:56"}, {2, "2015-07-04 12:34:56"}};
  settings()._exif = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.time_fix) + " \"" + row.datetaken + "\"");
    settings().time_fix = row.time_fix;
    const std::string path = saved("6.png");
    post("https://farm1.example/1/6.png", row.datetaken);
    EXPECT_EQ(times_of(path), (FileTimes{1000000000, 1000000000}));
    EXPECT_TRUE(gui_.lines().empty());
  }
}

TEST_F(PostTest, MissingFileForTimesIsReported) {
  settings()._exif = 0;
  // No file was saved under this name, but post() passes a date, so setting the times fails and is
  // reported with the full path.
  post("https://farm1.example/1/absent.png");
  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_TRUE(gui_.has_line("type:quillaby::FileError"));
  ASSERT_EQ(gui_.error_texts().size(), 1u);
  EXPECT_NE(gui_.error_texts()[0].find(settings().local_folder + "/absent.png"), std::string::npos);
}

TEST_F(PostTest, SavePathFollowsTheSubFolderAndCleansTheName) {
  install_tool();
  fs::create_directory(dir_ / "猫");
  saved("猫/a_bc.jpg");
  // In the file name the space becomes an underscore and the colon is dropped: "a b:c.jpg" is
  // looked for as "a_bc.jpg".
  after_down("https://farm1.example/1/a b:c.jpg", {"t", "", "", "", "2015-07-04 12:34:56"}, "猫",
             gui_);
  const auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  // A named sub folder is joined with single slashes, unlike the double slash the other tests see
  // with an empty one.
  EXPECT_EQ(got[0][0], settings().local_folder + "猫/a_bc.jpg");
}

}  // namespace
}  // namespace quillaby
