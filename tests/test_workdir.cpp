// Preparing a working folder: what a first launch writes, and that it never
// touches what is already there; the per-user folder's name.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/settings.h"
#include "dupstore/handles.h"
#include "file_calls_recorder.h"
#include "recording_gui.h"
#include "run/workdir.h"
#include "test_files.h"

namespace quillaby {
namespace {

using test::read_all;

namespace fs = std::filesystem;

// The names of the tables and indexes in the store at `path`.
std::string schema_of(const fs::path& path) {
  sqlite3* raw = nullptr;
  // Read-only so that a check cannot create the store it is looking for. If the file is missing,
  // the query below fails and the result is an empty string.
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SqliteDb db(raw);
  std::string out;
  // Each row becomes "type name table;", and sorting by name makes the text independent of
  // creation order, so a test can compare the whole schema with one string.
  sqlite3_exec(
      db.get(), "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master ORDER BY name;",
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) += std::string(v[0]) + ";";
        // Zero tells SQLite to continue; any other value would end the query after this row.
        return 0;
      },
      &out, nullptr);
  return out;
}

class WorkdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The path is copied into `dir_` only once the folder exists.
    char pattern[] = "/tmp/quillaby-workdir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WorkdirTest, NewFolderGetsTheExampleSettingsAndAnIndexedStore) {
  const fs::path work = dir_ / "a" / "b";  // parents are created too
  prepare_workdir(work.string());
  // The test has to be started with this variable naming the source tree, because the written
  // settings are compared byte for byte with the example kept there.
  const char* source = std::getenv("QUILLABY_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_all(work / "setting.ini"),
            read_all(fs::path(source) / "config" / "setting.ini.example"));
  EXPECT_EQ(schema_of(work / "hash.db"), "table table1 table1;index table1_hash table1;");
  // Nothing else: no temporary left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 2);

  // The settings it writes are read without a single complaint.
  test::RecordingGui gui;
  setting_from_file((work / "setting.ini").string(), gui);
  EXPECT_EQ(gui.error_reports(), 0);
}

TEST_F(WorkdirTest, ExistingFilesAreLeftAlone) {
  std::ofstream(dir_ / "setting.ini") << "[config]\ndown_folder = ./mine/\n";
  // This text is not a SQLite database, so preparing the folder must go by the file's presence
  // alone: opening it to add the table or index would fail or alter it.
  std::ofstream(dir_ / "hash.db") << "not a store";
  prepare_workdir(dir_.string());
  EXPECT_EQ(read_all(dir_ / "setting.ini"), "[config]\ndown_folder = ./mine/\n");
  EXPECT_EQ(read_all(dir_ / "hash.db"), "not a store");
}

// A write that writes nothing (a full disk can answer so) must not leave a
// short setting.ini that the next launch would take for the user's own.
TEST_F(WorkdirTest, AWriteOfNothingLeavesNoShortSettingsFile) {
  test::FileCallsRecorder recorder;
  recorder.make_writes_return(0);
  try {
    prepare_workdir(dir_.string());
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              (dir_ / "setting.ini").string() + ": cannot be written: Input/output error");
  }
  EXPECT_EQ(recorder.writes(), 1) << "a write of nothing is not tried again";
  EXPECT_FALSE(fs::exists(dir_ / "setting.ini"));
}

TEST_F(WorkdirTest, AFileInTheWayIsReported) {
  std::ofstream(dir_ / "taken") << "x";
  EXPECT_THROW(prepare_workdir((dir_ / "taken").string()), std::exception);
}

TEST(UserFolderTest, QuillabyHomeElseHomeQuillaby) {
  struct Row {
    std::optional<std::string> quillaby_home, home;
    std::optional<std::string> expected;  // nullopt: throws
  };
  // An empty QUILLABY_HOME counts as unset and falls back to HOME, as the second row shows. With
  // neither variable there is no folder to name, and the call throws.
  const Row rows[] = {
      {"/srv/photos", "/home/u", "/srv/photos"},
      {"", "/home/u", "/home/u/Quillaby"},
      {std::nullopt, "/home/u", "/home/u/Quillaby"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // Keeps unset apart from empty: nullopt removes the variable, while "" sets it to an empty
  // value. The final 1 makes setenv replace a value that is already there.
  const auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const char* home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may stop being valid once setenv or
  // unsetenv changes HOME. The copy restores the variable after the rows, or leaves it unset if it
  // was unset before.
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quillaby_home.value_or("(unset)") + " " + row.home.value_or("(unset)"));
    set("QUILLABY_HOME", row.quillaby_home);
    set("HOME", row.home);
    if (row.expected) {
      EXPECT_EQ(user_folder(), *row.expected);
    } else {
      EXPECT_THROW(user_folder(), std::exception);
    }
  }
  set("QUILLABY_HOME", std::nullopt);
  set("HOME", saved_home);
}

}  // namespace
}  // namespace quillaby
