// The duplicate store against real SQLite files in a temporary folder: the
// digest, duplicates deleted and first copies kept, the start-of-run emptying,
// and the failures (no store, a locked store, a store refusing every digest,
// no file to digest), each told once in a run; a store without table1 gets it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/md5.h"
#include "core/settings.h"
#include "dupstore/handles.h"
#include "dupstore/store.h"
#include "recording_gui.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;

// The expected log texts are compared in full. The duplicate message follows the path of the
// deleted file, the repeated-failure text follows the store's path, and the emptying message is a
// whole line by itself.
const std::string kDuplicateMessage = ":dbに重複ハッシュがあるので削除します。。";
const std::string kEmptyMessage = "hash.dbの全レコードを削除します。";
// n counts only the failures after the first, which has its own full report: two failures in a run
// give one report and n = 1, three give n = 2.
std::string repeated_message(int n) {
  return ": 同じエラーがほかに " + std::to_string(n) + " 回ありました。";
}

// The parent folders come first because a stream does not create them. The stream is a temporary,
// so the bytes are flushed and the file closed before the function returns; existing content is
// replaced.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. Tests
// that need distinct contents pass distinct seeds.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The reference digest from coreutils, run on the same file.
std::string md5sum_of(const fs::path& path) {
  // The path goes through the shell in single quotes, so it must not hold a single quote itself;
  // "--" keeps a leading dash from being read as an option.
  const std::string cmd = "md5sum -- '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  // Neither failure text can equal a digest, so an EXPECT_EQ against one fails and prints the
  // reason.
  if (!pipe) return "md5sum did not start";
  // md5sum prints the 32 hex digits first and the file name after them, so reading exactly 32
  // bytes leaves the name out.
  char buf[33] = {};
  if (std::fread(buf, 1, 32, pipe.get()) != 32) return "md5sum gave no digest";
  return std::string(buf, 32);
}

// A second connection to the store, as another program would hold it.
class Connection {
 public:
  // Opening may create the database file, so a test that expects no store must look at the file
  // system instead of calling rows(). No busy timeout is set here: a statement that meets another
  // connection's lock fails at once.
  explicit Connection(const fs::path& path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands back a handle even when opening fails, so the handle goes to its owner
    // before the result is looked at.
    db_.reset(raw);
    EXPECT_EQ(rc, SQLITE_OK) << path;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    // SQLite allocates the error text and leaves the pointer null on success; sqlite3_free accepts
    // both.
    sqlite3_free(err);
  }
  // The condition is pasted straight after the table name, so it must start with a space. A failed
  // query gives -1, which cannot be mistaken for the 0 of an empty table.
  long long count(const std::string& where = "") {
    const std::string sql = "SELECT COUNT(*) FROM table1" + where + ";";
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sql;
    SqliteStatement stmt(raw);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(stmt.get(), 0);
  }
  bool holds(const std::string& digest) { return count(" WHERE hash = '" + digest + "'") > 0; }

 private:
  SqliteDb db_;
};

// Gives each test its own folder and a path for hash.db, but no database: a test calls
// make_store() or builds its own. Settings and store options are shared by the whole process, so
// they are set before each test and put back after it. gui_ records what the store code tells,
// while rows() and stored() look at the database through connections of their own.
class DupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb_dupstore_" + std::to_string(::getpid()));
    // An earlier process with the same id may have ended before its TearDown, leaving files that
    // would spoil the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_path_ = dir_ / "hash.db";
    settings() = Settings{};
    settings().hash_sqlite = 1;
    store_options().path = db_path_.string();
    // Short, so that tests meeting a lock that is never released fail quickly; the test that waits
    // for a release raises it.
    store_options().busy_timeout_ms = 200;
    // What an earlier test left uncounted belongs to no run of this one.
    test::RecordingGui ignored;
    report_repeated_store_failures(ignored);
  }
  void TearDown() override {
    store_options() = StoreOptions{};
    settings() = Settings{};
    fs::remove_all(dir_);
  }

  // The store as the work-folder preparation makes it.
  void make_store() {
    Connection c(db_path_);
    // The index is not unique, so SQLite itself would accept a digest twice. A count that stays at
    // 1 therefore shows that the check added no second row.
    c.exec("CREATE TABLE table1(hash TEXT); CREATE INDEX table1_hash ON table1(hash);");
  }
  long long rows() { return Connection(db_path_).count(); }
  bool stored(const std::string& digest) { return Connection(db_path_).holds(digest); }

  fs::path dir_;
  fs::path db_path_;
  test::RecordingGui gui_;
};

TEST_F(DupStoreTest, Md5OfFileGivesKnownDigests) {
  struct Case {
    const char* name;
    std::string data;
    const char* digest;
  };
  // The explicit length 3 matters in the last case: without it the string would end at its leading
  // NUL and be empty.
  const Case cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"fox", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"binary with NUL", std::string("\0\xff\x80", 3), "4fd64cb80c3f86e1e9d0f559af8b370f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "f.bin";
    write_file(path, c.data);
    EXPECT_EQ(md5_of_file(path.string()), c.digest);
  }
  EXPECT_TRUE(gui_.messages().empty());
}

TEST_F(DupStoreTest, Md5OfFileAgreesWithMd5sumAcrossChunkBoundaries) {
  const std::size_t chunk = 131072;
  // One byte, then one below, at and above the chunk size, then several chunks with a rest: 3 *
  // 131072 + 17 = 393233 bytes. If the digest code reads in another size, change chunk with it, or
  // the boundaries are no longer met.
  const std::size_t sizes[] = {1, chunk - 1, chunk, chunk + 1, 3 * chunk + 17};
  for (const auto size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    // Appended rather than `"f" + std::to_string(size)`: GCC 12 at -O2 and up
    // warns (-Wrestrict, a false positive) about that operator+ inlined.
    std::string name = "f";
    name += std::to_string(size);
    name += ".bin";
    const auto path = dir_ / name;
    write_file(path, random_bytes(size, static_cast<unsigned>(size)));
    EXPECT_EQ(md5_of_file(path.string()), md5sum_of(path));
  }
}

TEST_F(DupStoreTest, Md5OfFileThrowsFileErrorNamingAnUnreadablePath) {
  const fs::path missing = dir_ / "missing.jpg";
  const fs::path folder = dir_ / "folder.jpg";
  // A folder exists and on Linux can even be opened for reading, but reading it fails, so it
  // covers another failure than the missing path does.
  fs::create_directories(folder);
  for (const auto& path : {missing, folder}) {
    SCOPED_TRACE(path.string());
    // Only FileError is caught. An exception of another type escapes to GoogleTest, which fails
    // the test.
    try {
      md5_of_file(path.string());
      ADD_FAILURE() << "no exception";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

TEST_F(DupStoreTest, SameContentUnderASecondPathIsDeletedWithTheMessage) {
  make_store();
  const std::string photo = random_bytes(50000, 1);
  // Both files have the same name in different folders, and the folder names are not ASCII, so
  // paths must pass through unchanged into the deletion and the message.
  const auto first = dir_ / "猫" / "a_b.jpg";
  const auto second = dir_ / "犬" / "a_b.jpg";
  write_file(first, photo);
  write_file(second, photo);

  duplicate_check(first.string(), gui_);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(gui_.lines().empty());
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(stored(md5sum_of(first)));

  // The first check stored the digest, so this one finds it. The path given to the check is the
  // one deleted, never the copy checked earlier.
  duplicate_check(second.string(), gui_);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(gui_.lines(), std::vector<std::string>{second.string() + kDuplicateMessage});
  EXPECT_EQ(rows(), 1);
}

TEST_F(DupStoreTest, DifferentContentsAreBothKeptAndStored) {
  make_store();
  const auto small = dir_ / "x_m.jpg";
  const auto large = dir_ / "x_o.jpg";
  write_file(small, random_bytes(6000, 2));
  write_file(large, random_bytes(90000, 3));

  duplicate_check(small.string(), gui_);
  duplicate_check(large.string(), gui_);

  EXPECT_TRUE(fs::exists(small));
  EXPECT_TRUE(fs::exists(large));
  EXPECT_TRUE(gui_.lines().empty());
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(stored(md5sum_of(small)));
  EXPECT_TRUE(stored(md5sum_of(large)));
}

TEST_F(DupStoreTest, KnownDigestWithNoFileLeftLogsNothingAndStoresNothing) {
  make_store();
  const std::string digest = "0123456789abcdef0123456789abcdef";
  Connection(db_path_).exec("INSERT INTO table1 VALUES ('" + digest + "');");
  // The digest is handed over directly, so no file has to be read. It is known, but there is
  // nothing to delete, and the message is expected only for a file really removed.
  sqlite_hash_add(digest, (dir_ / "gone.jpg").string(), gui_);
  EXPECT_TRUE(gui_.lines().empty());
  EXPECT_EQ(rows(), 1);
}

// A hash.db of 0 bytes (an empty file SQLite takes for an empty database) or
// one without table1 failed every check of every run; it is given its table
// and works from its first check on.
TEST_F(DupStoreTest, StoreWithoutTable1IsGivenItsTable) {
  struct Case {
    const char* what;
    // A function, so that each store is built inside the loop, after the previous one is removed,
    // and not while the array is being filled.
    std::function<void()> make;
  } cases[] = {
      {"a file of 0 bytes", [&] { write_file(db_path_, ""); }},
      {"another table only", [&] { Connection(db_path_).exec("CREATE TABLE other(x);"); }},
  };
  settings().hash_sqlite_auto_del = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(db_path_);
    gui_.clear();
    c.make();
    const std::string photo = random_bytes(8000, 4);
    const auto first = dir_ / "a" / "p.jpg";
    const auto second = dir_ / "b" / "p.jpg";
    write_file(first, photo);
    write_file(second, photo);

    // Emptying runs first, as at the start of a run, so it is the first call to meet the store
    // without its table.
    sqlite_hash_db_del(gui_);
    duplicate_check(first.string(), gui_);
    duplicate_check(second.string(), gui_);

    EXPECT_EQ(gui_.error_reports(), 0);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(gui_.has_line(second.string() + kDuplicateMessage));
    EXPECT_EQ(rows(), 1);
  }
}

// A store that cannot be opened, or is held by another connection, fails
// alike for every file: one report, and its count at the run's end.
TEST_F(DupStoreTest, MissingStoreIsReportedOnceAndNotCreated) {
  settings().hash_sqlite_auto_del = 1;
  const auto photo = dir_ / "p.jpg";
  write_file(photo, random_bytes(8000, 5));

  // Both calls fail on the missing store: the emptying gets the report, and the check is only
  // counted, which gives repeated_message(1).
  sqlite_hash_db_del(gui_);
  duplicate_check(photo.string(), gui_);
  report_repeated_store_failures(gui_);

  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_TRUE(gui_.has_line(db_path_.string() + repeated_message(1)));
  EXPECT_FALSE(gui_.has_line(kEmptyMessage));
  EXPECT_TRUE(fs::exists(photo));
  EXPECT_FALSE(fs::exists(db_path_));
}

TEST_F(DupStoreTest, StartOfRunEmptiesTheStoreOnlyWhenAutoDelIsOne) {
  struct Case {
    long long auto_del;
    long long hash_sqlite;
    bool emptied;
  };
  // Emptying follows auto_del alone: {1, 0} empties although checking is off, and {2, 1} does not,
  // since only the exact value 1 turns it on.
  const Case cases[] = {{1, 0, true}, {1, 1, true}, {0, 1, false}, {0, 0, false}, {2, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("auto_del " + std::to_string(c.auto_del) + " hash_sqlite " +
                 std::to_string(c.hash_sqlite));
    // make_store() creates the table unconditionally and would fail on the previous case's file.
    fs::remove(db_path_);
    make_store();
    Connection(db_path_).exec("INSERT INTO table1 VALUES ('a'), ('b'), ('c');");
    gui_.clear();
    settings().hash_sqlite_auto_del = c.auto_del;
    settings().hash_sqlite = c.hash_sqlite;

    sqlite_hash_db_del(gui_);

    EXPECT_EQ(rows(), c.emptied ? 0 : 3);
    EXPECT_EQ(gui_.lines(),
              c.emptied ? std::vector<std::string>{kEmptyMessage} : std::vector<std::string>{});
  }
}

TEST_F(DupStoreTest, CheckWithHashSqliteZeroTouchesNothing) {
  make_store();
  settings().hash_sqlite = 0;
  settings().hash_sqlite_auto_del = 1;
  const auto photo = dir_ / "p.jpg";
  write_file(photo, random_bytes(8000, 6));
  Connection(db_path_).exec("INSERT INTO table1 VALUES ('" + md5sum_of(photo) + "');");
  // Held exclusively: any access by the check would fail and be reported.
  Connection holder(db_path_);
  holder.exec("BEGIN EXCLUSIVE;");

  duplicate_check(photo.string(), gui_);
  // Taking the digest of a missing file would be reported as an error, so silence here shows that
  // the file is not read either.
  duplicate_check((dir_ / "missing.jpg").string(), gui_);

  EXPECT_TRUE(gui_.messages().empty());
  EXPECT_TRUE(fs::exists(photo));
  // The lock must go before rows(), whose connection does not wait and would give -1.
  holder.exec("ROLLBACK;");
  EXPECT_EQ(rows(), 1);
}

TEST_F(DupStoreTest, LockedStoreIsReportedAfterTheWaitAndDeletesNothing) {
  make_store();
  settings().hash_sqlite_auto_del = 1;
  const auto photo = dir_ / "p.jpg";
  write_file(photo, random_bytes(8000, 7));
  // Known digest: without the lock this file would be deleted.
  Connection(db_path_).exec("INSERT INTO table1 VALUES ('" + md5sum_of(photo) + "');");
  Connection holder(db_path_);
  holder.exec("BEGIN EXCLUSIVE;");

  duplicate_check(photo.string(), gui_);
  sqlite_hash_db_del(gui_);
  report_repeated_store_failures(gui_);

  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_TRUE(gui_.has_line(db_path_.string() + repeated_message(1)));
  for (const auto& text : gui_.error_texts()) {
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("database is locked"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(photo));
  holder.exec("ROLLBACK;");
  EXPECT_EQ(rows(), 1);
}

TEST_F(DupStoreTest, StoreHeldBrieflyIsWaitedFor) {
  make_store();
  // Far longer than the 100 ms hold, so a slow machine does not turn the wait into a failure.
  store_options().busy_timeout_ms = 10000;
  const std::string photo = random_bytes(8000, 8);
  const auto first = dir_ / "a" / "p.jpg";
  const auto second = dir_ / "b" / "p.jpg";
  write_file(first, photo);
  write_file(second, photo);
  // Stored before the lock is taken, so the second check has a known digest to find once it gets
  // through.
  duplicate_check(first.string(), gui_);

  Connection holder(db_path_);
  holder.exec("BEGIN EXCLUSIVE;");
  // While the check waits on this thread, the other one ends the transaction. Only that thread
  // uses holder until the join, which must come before holder is destroyed.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.exec("ROLLBACK;");
  });
  duplicate_check(second.string(), gui_);
  release.join();

  EXPECT_EQ(gui_.error_reports(), 0);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(gui_.has_line(second.string() + kDuplicateMessage));
}

TEST_F(DupStoreTest, MissingFileIsOneReadFailureAndLeavesTheStoreAlone) {
  make_store();
  Connection(db_path_).exec("INSERT INTO table1 VALUES ('a');");
  const auto missing = dir_ / "never_fetched.jpg";

  duplicate_check(missing.string(), gui_);

  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_TRUE(gui_.has_line("type:quillaby::FileError"));
  // ASSERT stops the test here, because the next line indexes the first element.
  ASSERT_EQ(gui_.error_texts().size(), 1u);
  EXPECT_NE(gui_.error_texts()[0].find(missing.string()), std::string::npos);
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(DupStoreTest, WholeBodyIsPlacedWithItsDigestOrNeverWhenKnown) {
  make_store();
  const std::string body = random_bytes(9000, 11);
  // The body is written to a file of its own so that md5sum can supply the digest; the function
  // under test receives it ready-made.
  const std::string digest = md5sum_of([&] {
    write_file(dir_ / "reference", body);
    return dir_ / "reference";
  }());
  struct Row {
    const char* label;
    std::string final_name;
    bool placed;
  } cases[] = {
      {"a new digest: placed and stored", "first.jpg", true},
      {"the same digest again: never placed", "second.jpg", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    gui_.clear();
    const fs::path temp = dir_ / ".quillaby-1-1.part";
    write_file(temp, body);
    const std::string final_path = (dir_ / row.final_name).string();
    place_unless_duplicate(digest, temp.string(), final_path, gui_);
    EXPECT_EQ(fs::exists(final_path), row.placed);
    // Placed, the temporary is gone; refused, it is left for its owner.
    EXPECT_EQ(fs::exists(temp), !row.placed);
    // The message names the final path, which never came to exist, and not the temporary one.
    EXPECT_EQ(gui_.lines(), row.placed ? std::vector<std::string>{}
                                       : std::vector<std::string>{final_path + kDuplicateMessage});
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(stored(digest));
    fs::remove(temp);
  }
}

// A store that refuses every digest (here a trigger; on a user's disk a
// full or read-only one) puts each body in place without its digest, and
// tells the failure once for the run, with the count at its end; the next
// run tells it afresh.
TEST_F(DupStoreTest, FailingStorePlacesEveryBodyAndIsReportedOnce) {
  make_store();
  // RAISE(ABORT) undoes only the insert. Looking up a digest still works, so the failure comes at
  // the storing step.
  Connection(db_path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON table1 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The count told at the end of run 1 also closes that run, so the first failure of run 2 is
  // reported in full again.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    gui_.clear();
    for (int n = 0; n < 3; ++n) {
      const fs::path temp = dir_ / (".quillaby-1-" + std::to_string(n) + ".part");
      write_file(temp, "body " + std::to_string(n));
      const std::string final_path = (dir_ / (std::to_string(n) + ".jpg")).string();
      // Run 1 left a file under this name; without the removal, the check in run 2 would pass even
      // if nothing was placed.
      fs::remove(final_path);
      // Made-up digests, 32 times 'a', 'b' or 'c', so no body counts as a duplicate of another.
      place_unless_duplicate(std::string(32, static_cast<char>('a' + n)), temp.string(), final_path,
                             gui_);
      EXPECT_TRUE(fs::exists(final_path));
      EXPECT_FALSE(fs::exists(temp));
    }
    EXPECT_EQ(gui_.error_reports(), 1);
    report_repeated_store_failures(gui_);
    // Three bodies fail to store: the first is the one report, the other two are the count.
    EXPECT_EQ(gui_.lines().back(), db_path_.string() + repeated_message(2));
  }
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace quillaby
