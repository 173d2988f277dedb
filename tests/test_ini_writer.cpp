// The setting.ini writer: only changed values move, every other byte stays
// (comments, unknown keys, order, line breaks, encoding); refused values
// leave the file alone; saving is atomic and skipped when nothing changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/ini_writer.h"
#include "core/settings.h"
#include "core/text_convert.h"
#include "recording_gui.h"
#include "run/workdir.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class IniWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb_ini_writer_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "setting.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& bytes) { put_at(path_, bytes); }
  static void put_at(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path dir_;
  std::string path_;
};

// A commented file with a Japanese comment and value, a key the program does
// not know, an empty value and [advanced] written with a capital.
const char* const kBefore =
    "# 設定 ∵ コメント\n"
    "[config]\n"
    "down_folder = ./ダウンロード/\n"
    "; a key of another program\n"
    "colour_theme = dark\n"
    "api =\n"
    "sort = 0\n"
    "\n"
    "# advanced comment\n"
    "[Advanced]\n"
    "connections = 8\n";

const char* const kAfter =
    "# 設定 ∵ コメント\n"
    "[config]\n"
    "down_folder = ./ダウンロード/\n"
    "; a key of another program\n"
    "colour_theme = dark\n"
    "api = NEWKEY\n"
    "sort = 3\n"
    "api_secret = S%%1\n"
    "\n"
    "# advanced comment\n"
    "[Advanced]\n"
    "connections = 4\n"
    "retries = 2\n";

TEST_F(IniWriterTest, ChangesOnlyTheValuesInEveryEncoding) {
  struct Case {
    const char* name;
    const char* iconv;  // the file's encoding
    std::string mark;   // its byte-order mark
    std::string eol;
  };
  const Case cases[] = {
      {"UTF-8", "UTF-8", "", "\n"},
      {"UTF-8, CRLF", "UTF-8", "", "\r\n"},
      {"UTF-8 with BOM, CRLF", "UTF-8", "\xEF\xBB\xBF", "\r\n"},
      {"UTF-16LE, CRLF", "UTF-16LE", "\xFF\xFE", "\r\n"},
      {"UTF-16BE", "UTF-16BE", "\xFE\xFF", "\n"},
      {"CP932, CRLF", "CP932", "", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = [&](const std::string& text) {
      std::string out;
      EXPECT_FALSE(convert_text(replaced(text, "\n", c.eol), "UTF-8", c.iconv, out));
      // CP932 has two codes for "∵"; the file uses the one that converting
      // back from Unicode would not give, so a rewritten comment shows.
      return c.mark + replaced(out, "\x81\xE6", "\x87\x9A");
    };
    put(encoded(kBefore));
    SettingsFile file = SettingsFile::load(path_);
    for (const char* assignment :
         {"api=NEWKEY", " sort = 3 ", "api_secret=S%1", "advanced.connections=4",
          "advanced.retries=2", "down_folder=./ダウンロード/"}) {
      file.set(assignment);
    }
    EXPECT_TRUE(file.save());
    EXPECT_EQ(slurp(path_), encoded(kAfter));

    const SettingsFile again = SettingsFile::load(path_);
    std::string value;
    EXPECT_TRUE(again.value(*find_setting_key("config", "api_secret"), value));
    EXPECT_EQ(value, "S%1");
  }
}

TEST_F(IniWriterTest, OneChangeInPlace) {
  struct Case {
    const char* name;
    std::string before;
    const char* assignment;
    std::string after;
  };
  const Case cases[] = {
      {"key in capitals, colon", "[config]\nAPI:old\nb = 0\n", "api=K", "[config]\nAPI:K\nb = 0\n"},
      {"continuation lines go with the old value", "[config]\napi = a\n  b\n  c\nsort = 0\n",
       "api=K", "[config]\napi = K\nsort = 0\n"},
      {"last line without a line break", "[config]\nb = 0", "z=1", "[config]\nb = 0\nz = 1\n"},
      {"changed last line keeps its open end", "[config]\nb = 0", "b=1", "[config]\nb = 1"},
      {"a percent sign is written twice", "[config]\ndown_folder = ./\n", "down_folder=./100%/",
       "[config]\ndown_folder = ./100%%/\n"},
      {"missing section added at the end", "[config]\nb = 0\n", "advanced.retry_wait=2.5",
       "[config]\nb = 0\n\n[advanced]\nretry_wait = 2.5\n"},
      {"a commented-out section is no section", "[config]\nb = 0\n#[advanced]\n#connections = 8\n",
       "advanced.connections=2",
       "[config]\nb = 0\n#[advanced]\n#connections = 8\n\n[advanced]\nconnections = 2\n"},
      {"added after the section's last key, before the next section's comments",
       "[config]\nb = 0\n\n# about [x]\n[x]\ny = 1\n", "z=1",
       "[config]\nb = 0\nz = 1\n\n# about [x]\n[x]\ny = 1\n"},
      {"the same value through a reference changes nothing",
       "[DEFAULT]\nbase = /srv\n[config]\ndown_folder = %(base)s/dl/\n", "down_folder=/srv/dl/",
       "[DEFAULT]\nbase = /srv\n[config]\ndown_folder = %(base)s/dl/\n"},
      {"an empty file", "", "api=K", "[config]\napi = K\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile file = SettingsFile::from_text(path_, c.before);
    file.set(c.assignment);
    EXPECT_EQ(file.bytes(), c.after);
  }

  // Removing a key gives back its default; the file's end stays open.
  SettingsFile file = SettingsFile::from_text(path_, "[advanced]\r\npage_wait = 0\r\nretries = 2");
  file.remove(*find_setting_key("advanced", "page_wait"));
  EXPECT_EQ(file.bytes(), "[advanced]\r\nretries = 2");
  file.remove(*find_setting_key("advanced", "retries"));
  EXPECT_EQ(file.bytes(), "[advanced]");
}

TEST_F(IniWriterTest, RefusedValuesChangeNothing) {
  const std::string before = "[config]\ndown_folder = ./\nsort = 0\n";
  const char* const refused[] = {
      "sort=7",                     // outside 0 to 6, as the reader's range
      "sort=x",                     // not a number
      "b=1.5",                      // flags are whole numbers
      "start_page=0",               // pages begin at 1
      "advanced.connections=65",    // 1 to 64
      "advanced.retry_wait=-1",     // seconds from 0
      "advanced.api_base=ftp://x",  // http or https
      "advanced.incremental=01",    // the reader takes 0 or 1 and nothing else
      "advanced.incremental=+1",
      "advanced.language=fr",  // ja or en
      "nosuch=1",              // no such key
      "advanced.b=1",          // b lives in [config]
      "other.api=K",           // no such section
      "api",                   // no "="
  };
  for (const char* assignment : refused) {
    SCOPED_TRACE(assignment);
    SettingsFile file = SettingsFile::from_text(path_, before);
    EXPECT_THROW(file.set(assignment), ParseError);
    EXPECT_EQ(file.bytes(), before);
  }
  SettingsFile file = SettingsFile::from_text(path_, before);
  const SettingKey& folder = *find_setting_key("config", "down_folder");
  EXPECT_THROW(file.set(folder, "a\nb"), ParseError);
  EXPECT_THROW(file.set(folder, " ./x/"), ParseError);  // the reader would drop the space
  EXPECT_EQ(file.bytes(), before);

  // A character CP932 cannot hold, in a CP932 file.
  std::string cp932;
  ASSERT_FALSE(convert_text("[config]\n# 日本\ndown_folder = ./\n", "UTF-8", "CP932", cp932));
  put(cp932);
  SettingsFile shift_jis = SettingsFile::load(path_);
  try {
    shift_jis.set("down_folder=./😀/");
    ADD_FAILURE() << "an emoji was written in CP932";
  } catch (const ParseError& e) {
    EXPECT_NE(std::string(e.what()).find("CP932"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(shift_jis.save());
  EXPECT_EQ(slurp(path_), cp932);
}

// Whatever the writer takes, the reader reads without a word, and whatever
// the writer refuses, the reader reports: both ask the key's one parse.
TEST_F(IniWriterTest, WriterAcceptsExactlyWhatTheReaderReads) {
  const char* const values[][2] = {
      {"advanced.incremental", "0"},
      {"advanced.incremental", "1"},
      {"advanced.incremental", "01"},
      {"advanced.incremental", "+1"},
      {"advanced.incremental", "2"},
      {"advanced.incremental", "yes"},
      {"advanced.language", "ja"},
      {"advanced.language", "en"},
      {"advanced.language", ""},
      {"advanced.language", "EN"},
      {"advanced.language", "fr"},
      {"advanced.metadata", "json"},
      {"advanced.metadata", "xmp,json"},
      {"advanced.metadata", "xmp , json"},
      {"advanced.metadata", "JSON"},
      {"advanced.metadata", "json,exif"},
      {"advanced.metadata", ""},
      {"advanced.connections", "64"},
      {"advanced.connections", "+3"},
      {"advanced.connections", "65"},
      {"advanced.connections", "2.5"},
      {"advanced.page_wait", "0.25"},
      {"advanced.page_wait", "-1"},
      {"advanced.page_wait", "soon"},
      {"advanced.retry_wait", "600"},
      {"advanced.retry_wait", "600.5"},
      {"advanced.api_base", "http://127.0.0.1:9/"},
      {"advanced.api_base", "ftp://x"},
      {"advanced.api_base", "https://"},
      {"3k", "1"},
      {"3k", "-7"},
      {"3k", "yes"},
      {"3k", "99999999999999999999"},
  };
  const std::string example = setting_example();
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    const std::string bare = std::string(name).substr(std::string(name).find('.') + 1);
    const bool advanced = bare != name;
    SettingsFile file = SettingsFile::from_text(path_, example);
    bool accepted = true;
    try {
      file.set(std::string(name) + "=" + value);
    } catch (const ParseError&) {
      accepted = false;
    }
    // The reader sees the value as the writer would have written it, or as
    // a hand would.
    const std::string text =
        accepted
            ? file.bytes()
            : (advanced ? example + "\n[advanced]\n" + bare + " = " + value + "\n"
                        : replaced(example, "\n3k = 0\n", "\n3k = " + std::string(value) + "\n"));
    test::RecordingGui gui;
    settings() = Settings{};
    read_settings_text(text, gui);
    EXPECT_EQ(gui.error_reports(), accepted ? 0 : 1)
        << (gui.error_texts().empty() ? "" : gui.error_texts()[0]);
  }
  settings() = Settings{};
}

TEST_F(IniWriterTest, SavesAtomicallyAndOnlyWhatChanged) {
  const std::string before = "[config]\r\napi = K\r\n";
  put(before);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  struct stat was {};
  ASSERT_EQ(::stat(path_.c_str(), &was), 0);

  // The same value: nothing is written, not even the same bytes.
  SettingsFile same = SettingsFile::load(path_);
  same.set("api=K");
  EXPECT_FALSE(same.save());
  struct stat now {};
  ASSERT_EQ(::stat(path_.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);

  SettingsFile file = SettingsFile::load(path_);
  file.set("api=L");
  EXPECT_TRUE(file.save());
  EXPECT_EQ(slurp(path_), "[config]\r\napi = L\r\n");
  ASSERT_EQ(::stat(path_.c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0600u);
  EXPECT_NE(now.st_ino, was.st_ino);  // a new file renamed over the old
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1)
      << "a temporary file was left";

  // Changed by someone else since it was read: refused, their text kept.
  SettingsFile stale = SettingsFile::load(path_);
  stale.set("api=M");
  put("[config]\napi = edited\n");
  EXPECT_THROW(stale.save(), FileError);
  EXPECT_EQ(slurp(path_), "[config]\napi = edited\n");

  // A missing file starts from the given text and appears only with a change.
  fs::remove(path_);
  SettingsFile fresh = SettingsFile::load(path_, "# new\n[config]\napi =\n");
  EXPECT_FALSE(fresh.save());
  EXPECT_FALSE(fs::exists(path_));
  fresh.set("api=N");
  EXPECT_TRUE(fresh.save());
  EXPECT_EQ(slurp(path_), "# new\n[config]\napi = N\n");
}

// The modes of the files written to, seen at each write.
std::vector<mode_t>& modes_written() {
  static std::vector<mode_t> modes;
  return modes;
}

ssize_t write_noting_mode(int fd, const void* data, std::size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) modes_written().push_back(st.st_mode & 07777);
  return system_file_calls().write(fd, data, size);
}

// setting.ini may hold api_secret: while a save writes it, and whenever a
// kill stops the save, the new bytes have no bit that the owner-only mode or
// the file's own mode lacks. A new file stays owner-only; an old one keeps
// the mode its owner gave it.
TEST_F(IniWriterTest, TheSecretIsNeverWiderThanItsFileWhileSaved) {
  struct Case {
    const char* what;
    std::optional<mode_t> before;
    mode_t after;
  } cases[] = {
      {"a new file", std::nullopt, 0600},
      {"a file others may read", 0644, 0644},
      {"a file the group may read", 0640, 0640},
      {"a read-only file", 0400, 0400},
  };
  const mode_t old_umask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    if (c.before) {
      put("[config]\napi = K\n");
      ASSERT_EQ(::chmod(path_.c_str(), *c.before), 0);
    }
    modes_written().clear();
    file_calls().write = write_noting_mode;
    SettingsFile file = SettingsFile::load(path_, "[config]\n");
    file.set("api_secret=S");
    const bool saved = file.save();
    file_calls() = system_file_calls();
    ASSERT_TRUE(saved);
    ASSERT_FALSE(modes_written().empty());
    const mode_t narrowest = 0600 & c.before.value_or(0600);
    for (const mode_t m : modes_written()) EXPECT_EQ(m & ~narrowest, 0u) << std::oct << m;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  ::umask(old_umask);

  // The example file of a new working folder is owner-only too.
  const fs::path work = dir_ / "work";
  prepare_workdir(work.string());
  struct stat st {};
  ASSERT_EQ(::stat((work / "setting.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A pid no process has now: a child that has ended and been waited for.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A save killed before its rename leaves a temporary holding the secret;
// the next save removes it. A temporary another writer linked into place
// (a fetched body), or one whose writer still runs, is not the settings'.
TEST_F(IniWriterTest, ASaveRemovesWhatAKilledSaveLeft) {
  put("[config]\napi = K\n");
  const std::string dead = std::to_string(ended_pid());
  const fs::path killed = dir_ / (".quillaby-" + dead + "-3.part");
  const fs::path placed = dir_ / (".quillaby-" + dead + "-4.part");
  const fs::path running = dir_ / (".quillaby-" + std::to_string(::getpid()) + "-900.part");
  put_at(killed, "[config]\napi_secret = OLD\n");
  put_at(placed, "a photo");
  put_at(running, "being written");
  ASSERT_EQ(::link(placed.c_str(), (dir_ / "photo.jpg").c_str()), 0);

  SettingsFile file = SettingsFile::load(path_);
  file.set("api=L");
  ASSERT_TRUE(file.save());
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(placed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_EQ(slurp(path_), "[config]\napi = L\n");
}

}  // namespace
}  // namespace quillaby
