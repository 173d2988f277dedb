// The files of the databases a backup keeps (catalog.db, hash.db): owner-only
// from their creation; usable again after a run that could only read them; a
// damaged catalogue moved aside once and replaced.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "core/errors.h"
#include "core/settings.h"
#include "dupstore/handles.h"
#include "dupstore/store.h"
#include "recording_gui.h"
#include "test_files.h"
#include "unprivileged.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;

class DatabaseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_umask_ = ::umask(022);
    catalog_options() = CatalogOptions{};
    catalog_options().path = catalog_;
    store_options() = StoreOptions{};
    store_options().path = (dir_ / "hash.db").string();
    settings() = Settings{};
    settings().hash_sqlite = 1;
  }
  void TearDown() override {
    ::umask(old_umask_);
    catalog_options() = CatalogOptions{};
    store_options() = StoreOptions{};
    settings() = Settings{};
    fs::remove_all(dir_);
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static CatalogFile file_row(const std::string& path) {
    return CatalogFile{path, "1", "o", 10, std::string(32, 'a'), 1, 1, 1, std::nullopt, false};
  }
  // Reads `path` as a run that may only read it would.
  static void read_only_look(const fs::path& path, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    SqliteDb db(raw);
    EXPECT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
  }

  const fs::path dir_ = fs::temp_directory_path() / ("qb_dbfiles_" + std::to_string(::getpid()));
  const std::string catalog_ = (dir_ / "catalog.db").string();
  mode_t old_umask_ = 0;
};

// Under the usual umask SQLite made both 0644, and their journals with them.
TEST_F(DatabaseFilesTest, BothDatabasesAndTheirJournalsAreOwnerOnly) {
  Catalog catalog(catalog_);
  catalog.record(file_row("a.jpg"), std::nullopt);
  create_store(store_options().path);
  test::RecordingGui gui;
  sqlite_hash_add(std::string(32, 'b'), (dir_ / "none.jpg").string(), gui);
  EXPECT_EQ(gui.error_reports(), 0);
  for (const std::string name : {"catalog.db", "catalog.db-wal", "catalog.db-shm", "hash.db"})
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
}

// A run that could only read a database (its file made read-only) leaves a
// -shm with no write permission; once the file is writable again, the next
// run writes to it as before. Root writes whatever the mode says, so the
// test runs itself again as an unprivileged user (nobody).
TEST_F(DatabaseFilesTest, AReadOnlyRunLeavesNothingThatBreaksTheNext) {
  if (::geteuid() == 0) {
    EXPECT_EQ(test::rerun_as_nobody("DatabaseFilesTest.AReadOnlyRunLeavesNothingThatBreaksTheNext"),
              0)
        << "the unprivileged run failed (its output is above)";
    return;
  }
  Catalog(catalog_).record(file_row("a.jpg"), std::nullopt);
  create_store(store_options().path);
  test::RecordingGui gui;
  sqlite_hash_add(std::string(32, 'b'), (dir_ / "none.jpg").string(), gui);
  ASSERT_EQ(gui.error_reports(), 0);

  struct Case {
    std::string path;
    const char* sql;
  } cases[] = {{catalog_, "SELECT count(*) FROM files;"},
               {store_options().path, "SELECT count(*) FROM table1;"}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(c.path.c_str(), 0444), 0);
    read_only_look(c.path, c.sql);
    ASSERT_EQ(mode_of(c.path + "-shm") & 0200, 0u) << "the read-only run left no read-only -shm";
    ASSERT_EQ(::chmod(c.path.c_str(), 0600), 0);
  }

  Catalog catalog(catalog_);
  EXPECT_NO_THROW(catalog.record(file_row("b.jpg"), std::nullopt));
  EXPECT_EQ(catalog.file_count(), 2);
  sqlite_hash_add(std::string(32, 'c'), (dir_ / "none.jpg").string(), gui);
  EXPECT_EQ(gui.error_reports(), 0) << testing::PrintToString(gui.error_texts());
}

// A damaged catalogue failed every run: it is moved aside, with its bytes,
// once, and a new one takes its place; the runs after that report nothing.
TEST_F(DatabaseFilesTest, ADamagedCatalogueIsSetAsideOnceAndANewOneStarted) {
  std::mt19937 gen(11);
  std::string noise(16384, '\0');
  for (auto& c : noise) c = static_cast<char>(gen() & 0xff);
  {
    Catalog whole(catalog_);
    whole.record(file_row("a.jpg"), std::nullopt);
  }
  const std::string real = test::read_all(catalog_);
  // The header of a real catalogue over pages that are not its own.
  const std::string torn = real.substr(0, 100) + noise.substr(100, real.size() - 100);
  const std::vector<std::string> damages = {noise, torn};
  std::string aside;  // the first one's name
  for (std::size_t k = 0; k < damages.size(); ++k) {
    SCOPED_TRACE(k == 0 ? "random bytes" : "a real header over random pages");
    for (const char* tail : {"", "-wal", "-shm"}) fs::remove(catalog_ + tail);
    std::ofstream(catalog_, std::ios::binary) << damages[k];
    test::RecordingGui gui;
    auto catalog = open_catalog_for_run(catalog_, gui);
    ASSERT_TRUE(catalog);
    // Named by the day; a second damage the same day does not take the
    // first one's place.
    std::vector<std::string> set_aside;
    for (const std::string& name : test::names_in(dir_))
      if (name.rfind("catalog.db.damaged-", 0) == 0) set_aside.push_back(name);
    ASSERT_EQ(set_aside.size(), k + 1);
    if (k == 0) {
      aside = set_aside[0];
      // A date: year, month and day, and nothing after it.
      const std::string date = aside.substr(std::string("catalog.db.damaged-").size());
      std::tm tm{};
      const char* end = ::strptime(date.c_str(), "%Y-%m-%d", &tm);
      EXPECT_TRUE(date.size() == 10 && end != nullptr && *end == '\0') << aside;
    }
    const std::string expected_aside = (dir_ / (k == 0 ? aside : aside + "-2")).string();
    EXPECT_EQ(gui.reports().size(), 1u);
    ASSERT_EQ(gui.error_lines().size(), 1u);
    EXPECT_NE(gui.error_lines()[0].find(expected_aside), std::string::npos) << gui.error_lines()[0];
    EXPECT_EQ(test::read_all(expected_aside), damages[k]);
    EXPECT_EQ(catalog->file_count(), 0);
    catalog->record(file_row("b.jpg"), std::nullopt);
    catalog.reset();
    EXPECT_EQ(mode_of(catalog_), 0600u);

    gui.clear();
    EXPECT_EQ(open_catalog_for_run(catalog_, gui)->file_count(), 1);
    EXPECT_TRUE(gui.reports().empty());
  }
}

}  // namespace
}  // namespace quillaby
