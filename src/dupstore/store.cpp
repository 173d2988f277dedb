#include "dupstore/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/files.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/md5.h"
#include "core/settings.h"
#include "dupstore/database_files.h"
#include "dupstore/handles.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_db(sqlite3* db, const std::string& what) {
  throw DbError(store_options().path + ": " + what + ": " + sqlite3_errmsg(db));
}

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS table1(hash TEXT);"
    "CREATE INDEX IF NOT EXISTS table1_hash ON table1(hash);";

// A store without table1 (a hash.db of 0 bytes, or one made by hand) would
// fail every check of every run: it is given its table. Looked up first, so
// a store that has it is only read here.
void give_table(sqlite3* db) {
  static constexpr char kFind[] =
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'table1';";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kFind, -1, &raw, nullptr) != SQLITE_OK) throw_db(db, kFind);
  SqliteStatement find(raw);
  const int rc = sqlite3_step(find.get());
  if (rc == SQLITE_ROW) return;
  if (rc != SQLITE_DONE) throw_db(db, kFind);
  find.reset();
  // Never written into a file SQLite cannot vouch for: a damaged store is
  // reported as it is, and left as it is.
  static constexpr char kCheck[] = "PRAGMA quick_check;";
  if (sqlite3_prepare_v2(db, kCheck, -1, &raw, nullptr) != SQLITE_OK) throw_db(db, kCheck);
  SqliteStatement check(raw);
  if (sqlite3_step(check.get()) != SQLITE_ROW) throw_db(db, kCheck);
  const auto* verdict = sqlite3_column_text(check.get(), 0);
  if (verdict == nullptr || std::string(reinterpret_cast<const char*>(verdict)) != "ok")
    throw DbError(store_options().path + ": damaged, and without table1");
  check.reset();
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) throw_db(db, kSchema);
}

// Opens an existing store. Without SQLITE_OPEN_CREATE a missing file is an
// open error instead of a new empty database: an empty "hash.db" left behind
// would hold no table1 and would stop the work-folder preparation from ever
// creating one.
SqliteDb open_store() {
  const auto& opts = store_options();
  restore_journal_modes(opts.path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(opts.path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    if (!db) throw DbError(opts.path + ": cannot open: " + sqlite3_errstr(rc));
    throw_db(db.get(), "cannot open");
  }
  sqlite3_busy_timeout(db.get(), opts.busy_timeout_ms);
  // Write-ahead logging with NORMAL sync: a commit no longer waits for the
  // disk to flush (about 20 ms a digest here), and the store still cannot be
  // corrupted by a crash; at worst the last digests before a power cut are
  // forgotten, which only lets a duplicate through. Best effort: a store that
  // is busy or read-only keeps its current journal mode.
  sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  give_table(db.get());
  return db;
}

SqliteStatement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  SqliteStatement stmt(raw);
  if (rc != SQLITE_OK) throw_db(db, sql);
  return stmt;
}

void bind_text(sqlite3* db, sqlite3_stmt* stmt, const char* sql, const std::string& text) {
  if (sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    throw_db(db, sql);
}

// Runs a statement that returns no rows. In autocommit mode its change is
// committed when the step finishes.
void run(sqlite3* db, const char* sql) {
  auto stmt = prepare(db, sql);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) throw_db(db, sql);
}

// The first commit into a fresh write-ahead log writes and flushes the log's
// header (and its folder) first: about as long as everything else of a
// file's saving together. Rewriting the header's user version with its own
// value makes that commit happen here, so the commit that follows a rename
// into place only appends to the log, and a kill between the two is as
// unlikely as it can be made.
void start_log(sqlite3* db) {
  static constexpr char kRead[] = "PRAGMA user_version;";
  auto read = prepare(db, kRead);
  if (sqlite3_step(read.get()) != SQLITE_ROW) throw_db(db, kRead);
  const std::string sql =
      "PRAGMA user_version = " + std::to_string(sqlite3_column_int64(read.get(), 0)) + ";";
  read.reset();
  run(db, sql.c_str());
}

// A store that fails, fails alike for every file (read-only, full, locked
// for good): the first failure of each kind is reported, the same one again
// only counted, and the count told once at the run's end.
struct RepeatedFailures {
  std::mutex lock;
  std::map<std::string, long long> seen;  // message -> repeats not reported
};

RepeatedFailures& repeated_failures() {
  static RepeatedFailures failures;
  return failures;
}

// Reports the exception being handled, unless one with the same message was
// already reported in this run. Use inside a catch block only.
void report_store_failure(Gui& gui, int line) noexcept {
  const std::exception_ptr e = std::current_exception();
  try {
    const std::string message = exception_message(e);
    RepeatedFailures& failures = repeated_failures();
    std::lock_guard<std::mutex> hold(failures.lock);
    const auto [at, first] = failures.seen.try_emplace(message, 0);
    if (!first) {
      ++at->second;
      return;
    }
  } catch (...) {
    // Counting failed (no memory): reporting is what matters.
  }
  gui.error_mes(e, line);
}

#define QB_STORE_FAILURE(gui) report_store_failure((gui), __LINE__)

}  // namespace

void report_repeated_store_failures(Gui& gui) {
  std::map<std::string, long long> seen;
  {
    RepeatedFailures& failures = repeated_failures();
    std::lock_guard<std::mutex> hold(failures.lock);
    seen.swap(failures.seen);
  }
  for (const auto& [message, repeats] : seen) {
    if (repeats > 0)
      gui.mes(tr("{1}: 同じエラーがほかに {2} 回ありました。", store_options().path, repeats), 1);
  }
}

StoreOptions& store_options() {
  static StoreOptions options;
  return options;
}

void sqlite_hash_db_del(Gui& gui) {
  if (settings().hash_sqlite_auto_del != 1) return;
  try {
    auto db = open_store();
    gui.mes(tr("hash.dbの全レコードを削除します。"), 1);
    run(db.get(), "DELETE FROM table1;");
  } catch (...) {
    QB_STORE_FAILURE(gui);
  }
}

void sqlite_hash_add(const std::string& hash, const std::string& hozon_path, Gui& gui) {
  try {
    auto db = open_store();

    static constexpr char kSelect[] = "SELECT 1 FROM table1 WHERE hash = ? LIMIT 1;";
    auto select = prepare(db.get(), kSelect);
    bind_text(db.get(), select.get(), kSelect, hash);
    const int rc = sqlite3_step(select.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw_db(db.get(), kSelect);
    select.reset();

    if (rc == SQLITE_ROW) {
      std::error_code ec;
      if (fs::is_regular_file(hozon_path, ec)) {
        gui.mes(hozon_path + tr(":dbに重複ハッシュがあるので削除します。。"), 1);
        if (!fs::remove(hozon_path, ec) && ec)
          throw FileError(hozon_path + ": cannot delete: " + ec.message());
      }
      return;
    }

    static constexpr char kInsert[] = "INSERT INTO table1(hash) VALUES (?);";
    auto insert = prepare(db.get(), kInsert);
    bind_text(db.get(), insert.get(), kInsert, hash);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) throw_db(db.get(), kInsert);
  } catch (...) {
    QB_STORE_FAILURE(gui);
  }
}

void create_store(const std::string& path) {
  // Built under a temporary name and linked into place, so an interrupted
  // preparation never leaves a "hash.db" without its table, and an existing
  // store is never replaced.
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  std::remove(temp.c_str());
  create_private_database_file(temp);
  {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK)
      throw DbError(temp +
                    ": cannot create: " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    char* error = nullptr;
    if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      db.reset();
      std::remove(temp.c_str());
      throw DbError(temp + ": " + kSchema + ": " + text);
    }
  }
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  const int err = errno;
  if (linked) sync_folder_of(path);
  std::remove(temp.c_str());
  if (!linked && err != EEXIST) throw FileError(path + ": cannot be created: " + errno_text(err));
}

void place_unless_duplicate(const std::string& hash, const std::string& temp_path,
                            const std::string& hozon_path, Gui& gui) {
  SqliteDb db;
  bool stored = false;
  try {
    db = open_store();
    start_log(db.get());
    // Taken for writing at once, so no other connection can store the same
    // digest between the look-up and the insert.
    run(db.get(), "BEGIN IMMEDIATE;");
    static constexpr char kSelect[] = "SELECT 1 FROM table1 WHERE hash = ? LIMIT 1;";
    auto select = prepare(db.get(), kSelect);
    bind_text(db.get(), select.get(), kSelect, hash);
    const int rc = sqlite3_step(select.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw_db(db.get(), kSelect);
    if (rc == SQLITE_ROW) {
      // Never put in place; the caller removes the temporary. Closing the
      // store ends the transaction unchanged.
      gui.mes(hozon_path + tr(":dbに重複ハッシュがあるので削除します。。"), 1);
      return;
    }
    static constexpr char kInsert[] = "INSERT INTO table1(hash) VALUES (?);";
    auto insert = prepare(db.get(), kInsert);
    bind_text(db.get(), insert.get(), kInsert, hash);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) throw_db(db.get(), kInsert);
    stored = true;
  } catch (...) {
    // A store that fails deletes nothing: the file goes into place all the
    // same, without its digest.
    QB_STORE_FAILURE(gui);
    db.reset();
  }
  if (!stored) {
    rename_into_place(temp_path, hozon_path);
    return;
  }
  // Linked into place, committed, then unlinked: until the unlink the
  // temporary keeps its second link, and the next run stores the digest of
  // a temporary it finds in that state. Where there is no hard link (a
  // FAT-style file system) or a file already holds the name, the rename
  // replaces it, and a kill between it and the commit leaves the file
  // without its digest.
  // Each name is flushed with its folder before the digest is committed: a
  // digest that outlived its file would refuse the photo for ever after.
  if (::link(temp_path.c_str(), hozon_path.c_str()) == 0) {
    sync_folder_of(hozon_path);
    try {
      run(db.get(), "COMMIT;");
    } catch (...) {
      QB_STORE_FAILURE(gui);
    }
    if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT)
      throw FileError(temp_path + ": cannot remove: " + errno_text(errno));
    return;
  }
  rename_into_place(temp_path, hozon_path);
  try {
    run(db.get(), "COMMIT;");
  } catch (...) {
    QB_STORE_FAILURE(gui);
  }
}

void remember_placed_digest(const std::string& path) {
  if (settings().hash_sqlite != 1) return;
  const std::string hash = md5_of_file(path);
  auto db = open_store();
  static constexpr char kInsert[] =
      "INSERT INTO table1(hash) SELECT ?1 WHERE NOT EXISTS "
      "(SELECT 1 FROM table1 WHERE hash = ?1);";
  auto insert = prepare(db.get(), kInsert);
  bind_text(db.get(), insert.get(), kInsert, hash);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) throw_db(db.get(), kInsert);
}

std::string duplicate_check(const std::string& hozon_path, Gui& gui) {
  if (settings().hash_sqlite != 1) return "";
  std::string hash;
  try {
    hash = md5_of_file(hozon_path);
  } catch (...) {
    QB_ERROR_MES(gui);
    return "";
  }
  sqlite_hash_add(hash, hozon_path, gui);
  return hash;
}

}  // namespace quillaby
