/*
 * Keeps a SQLite record of the saved files, the searches they came from, photos that share another
 * file's bytes, and how far sidecars and social data have got. Opening a Catalog creates the
 * tables and brings an older file up to date; after that each method runs its SQL through
 * Statement, which binds parameters and reads columns by position. Statements marked as kept stay
 * prepared between calls. SQL failures surface as DbError, while damage found during opening
 * surfaces as CatalogDamaged, which open_catalog_for_run answers by moving the file aside and
 * starting an empty one.
 */
#include "catalog/catalog.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "core/clock_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "dupstore/database_files.h"

namespace quillaby {

namespace {

// Run at each opening, so every statement must do nothing when its table or index exists. IF NOT
// EXISTS does not add columns to an existing table: a new column of files also has to be listed in
// mend_paths, which is where even a new catalogue gets fetched_md5.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS sources("
    " id INTEGER PRIMARY KEY, mode TEXT NOT NULL, query TEXT NOT NULL,"
    " media TEXT NOT NULL, license TEXT NOT NULL, style TEXT NOT NULL, color TEXT NOT NULL,"
    " orientation TEXT NOT NULL, start_page INTEGER NOT NULL, end_page INTEGER NOT NULL,"
    " last_complete INTEGER, run_started INTEGER,"
    " UNIQUE(mode, query, media, license, style, color, orientation, start_page, end_page));"
    "CREATE TABLE IF NOT EXISTS windows("
    " source INTEGER NOT NULL REFERENCES sources(id), min INTEGER NOT NULL,"
    " max INTEGER NOT NULL, found INTEGER NOT NULL, PRIMARY KEY(source, min, max));"
    "CREATE TABLE IF NOT EXISTS files("
    " path TEXT PRIMARY KEY, photo_id TEXT NOT NULL, label TEXT NOT NULL,"
    " bytes INTEGER NOT NULL, md5 TEXT NOT NULL, uploaded INTEGER, last_update INTEGER,"
    " source INTEGER REFERENCES sources(id), saved INTEGER NOT NULL,"
    " damage TEXT CHECK(damage IN ('missing', 'changed')), quality TEXT,"
    " gone INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS files_damaged ON files(source) WHERE damage IS NOT NULL;"
    // The file kept for a duplicate is looked up by its digest.
    "CREATE INDEX IF NOT EXISTS files_md5 ON files(md5);"
    // A photo the duplicate store removed has no file of its own: its bytes
    // are those of the file of digest md5. Kept apart from files, whose
    // readers each take a row for a file on disk.
    "CREATE TABLE IF NOT EXISTS same_as("
    " path TEXT PRIMARY KEY, photo_id TEXT NOT NULL, label TEXT NOT NULL, md5 TEXT NOT NULL,"
    " source INTEGER REFERENCES sources(id), saved INTEGER NOT NULL);"
    // Per photo: what its social parts were last asked with (the parts, its
    // last update, its counts) and what the sidecar holds now.
    "CREATE TABLE IF NOT EXISTS social("
    " photo_id TEXT PRIMARY KEY, sidecar TEXT NOT NULL, parts TEXT NOT NULL,"
    " last_update INTEGER, comments INTEGER, faves INTEGER,"
    " done_parts TEXT, done_update INTEGER);"
    // The parts asked when each source was last walked to its end.
    "CREATE TABLE IF NOT EXISTS social_walks("
    " source INTEGER PRIMARY KEY REFERENCES sources(id), parts TEXT NOT NULL);"
    // The sidecars written when each source was last walked to its end.
    "CREATE TABLE IF NOT EXISTS sidecar_walks("
    " source INTEGER PRIMARY KEY REFERENCES sources(id), sidecars TEXT NOT NULL);";

// Catalogues before this version kept paths relative to the prefix itself,
// and no video's quality; from it on paths are relative to catalog_base.
constexpr int kPathsFromBase = 1;

// One prepared statement with its parameters bound in order and its rows
// read in order.
class Statement {
 public:
  // Keeps the pointer to the SQL for error messages, not a copy, so the text must outlive the
  // object. The raw statement goes to owned_ before the check, so that a throw from here does not
  // leak it.
  Statement(sqlite3* db, const char* sql) : db_(db), sql_(sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    owned_.reset(raw);
    stmt_ = raw;
    if (rc != SQLITE_OK) fail();
  }
  // Over a statement kept by its owner: reset and cleared when done with.
  Statement(sqlite3* db, sqlite3_stmt* kept, const char* sql) : db_(db), sql_(sql), stmt_(kept) {}
  // A kept statement is used again, so it must be left rewound and without values. The reset also
  // ends its read, which would otherwise stay open after a query that stopped at its first row.
  ~Statement() {
    if (owned_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // A copy would reset the same statement a second time, possibly while the other object was still
  // reading it.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLite numbers parameters from 1, hence the increment before use; calls must follow the order
  // of the placeholders. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be
  // passed.
  Statement& bind(const std::string& text) {
    check(sqlite3_bind_text(stmt_, ++bound_, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // An empty optional is stored as NULL, which the queries tell apart from an empty string.
  Statement& bind(const std::optional<std::string>& text) {
    if (!text) {
      check(sqlite3_bind_null(stmt_, ++bound_));
      return *this;
    }
    return bind(*text);
  }
  Statement& bind(long long n) {
    check(sqlite3_bind_int64(stmt_, ++bound_, n));
    return *this;
  }
  Statement& bind(const std::optional<long long>& n) {
    check(n ? sqlite3_bind_int64(stmt_, ++bound_, *n) : sqlite3_bind_null(stmt_, ++bound_));
    return *this;
  }

  // Steps once: true with a row to read, false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  // Steps to the end and drops any rows. Used for statements run for their effect, where a single
  // step usually finishes the work.
  void run() {
    while (step()) {
    }
  }

  // The text is fetched before its byte count, as SQLite may convert the value on the first call
  // and the count refers to the result. NULL reads as an empty string; use maybe_text where the
  // difference matters.
  std::string text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  long long number(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::optional<std::string> maybe_text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return text(column);
  }
  // The type is tested first because SQLite reads a NULL as 0, which could pass for a real number.
  std::optional<long long> maybe(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return number(column);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() {
    throw DbError(catalog_options().path + ": " + sql_ + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  const char* sql_;
  SqliteStatement owned_;
  sqlite3_stmt* stmt_ = nullptr;
  int bound_ = 0;
};

// A file that is no database, or one with damaged pages, throws
// CatalogDamaged; any other failure DbError.
void exec(sqlite3* db, const char* sql, const std::string& path) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return;
  // Copied before the buffer that SQLite allocated is freed on the next line.
  const std::string text = error != nullptr ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  // The low byte is the primary result code, so extended codes match too: SQLITE_CORRUPT_INDEX is
  // 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
  if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT)
    throw CatalogDamaged(path + ": " + text);
  throw DbError(path + ": " + text);
}

}  // namespace

// One object for the whole process, handed out by reference so that it can be changed. An empty
// path in it means that no catalogue is used.
CatalogOptions& catalog_options() {
  static CatalogOptions options;
  return options;
}

bool catalog_enabled() { return !catalog_options().path.empty(); }

// The prefix up to and including its last slash: "./dl/cats" gives "./dl/", and "dl", having no
// slash, gives an empty string.
std::string catalog_base(const std::string& prefix) {
  const auto slash = prefix.rfind('/');
  return slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
}

// Turns a saved path into the key used in the tables. With the prefix "./dl/", both "./dl//x.jpg"
// and "./dl/x.jpg" become "x.jpg", so one file cannot get two rows. With an empty base, "//x.jpg"
// becomes "/x.jpg" and keeps its root slash.
std::string catalog_path_of(const std::string& prefix, const std::string& saved_path) {
  const std::string base = catalog_base(prefix);
  const bool under = !base.empty() && saved_path.compare(0, base.size(), base) == 0;
  // "./dl/" + "" + "/" + name: the empty sub-folder leaves a doubled slash,
  // and below the base a leading one. A path outside it (an empty prefix
  // saving at the root) stays as it is.
  std::string out;
  out.reserve(saved_path.size());
  for (std::size_t k = under ? base.size() : 0; k < saved_path.size(); ++k) {
    const char c = saved_path[k];
    if (c == '/' && ((out.empty() && under) || (!out.empty() && out.back() == '/'))) continue;
    out += c;
  }
  return out;
}

// The way back from catalog_path_of for paths below the base. Doubled slashes are not restored,
// but the result names the same file. The prefix must have the same folder part as when the row
// was written.
std::string disk_path_of(const std::string& prefix, const std::string& catalog_path) {
  return catalog_base(prefix) + catalog_path;
}

Catalog::Catalog(const std::string& path) {
  // Comes before the open, which would otherwise create the file itself.
  create_private_database_file(path);
  restore_journal_modes(path);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Taken over before the check, since SQLite usually hands back a connection to be closed even
  // when opening fails. It is null only if none could be allocated, and then the message comes
  // from the code alone.
  db_.reset(raw);
  if (rc != SQLITE_OK)
    throw DbError(path +
                  ": cannot open: " + (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc)));
  // Lets a statement wait this long for another connection's lock before it fails as busy.
  sqlite3_busy_timeout(db_.get(), catalog_options().busy_timeout_ms);
  // As the duplicate store: a crash cannot corrupt the file, and a commit
  // does not wait for the disk. What a power cut forgets, the next run finds
  // again as files without rows and records.
  sqlite3_exec(db_.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  exec(db_.get(), kSchema, path);
  mend_paths();
}

// Brings a catalogue of any age to the current columns and path form. Columns are compared by name
// at each opening, while the paths are rewritten once, guarded by user_version.
void Catalog::mend_paths() {
  // Columns a catalogue of an older version lacks.
  std::set<std::string> columns;
  {
    // The block ends the read of the table before ALTER TABLE changes it. Column 1 of table_info
    // is the column's name.
    Statement info(db_.get(), "PRAGMA table_info(files);");
    while (info.step()) columns.insert(info.text(1));
  }
  for (const char* column :
       {"quality TEXT", "gone INTEGER NOT NULL DEFAULT 0", "fetched_md5 TEXT"}) {
    // The name is everything before the first space: "quality TEXT" gives "quality". Each entry in
    // the list therefore needs a space after its name.
    const std::string name(column, std::strchr(column, ' '));
    if (columns.count(name) == 0)
      exec(db_.get(), ("ALTER TABLE files ADD COLUMN " + std::string(column) + ";").c_str(),
           catalog_options().path);
  }
  // After the column: a catalogue of an older version has it only now.
  exec(db_.get(),
       "CREATE INDEX IF NOT EXISTS files_fetched_md5 ON files(fetched_md5)"
       " WHERE fetched_md5 IS NOT NULL;",
       catalog_options().path);
  // SQLite starts user_version at 0, so a new catalogue also passes through the rewrite below,
  // with no rows to change, and gets its number there.
  long long version = 0;
  {
    Statement st(db_.get(), "PRAGMA user_version;");
    if (st.step()) version = st.number(0);
  }
  if (version >= kPathsFromBase) return;
  // The new paths and the new version are committed together. If the paths were saved without the
  // version, the next opening would put the prefix in front of them again.
  transaction([&] {
    // The part of the prefix after its folder was left out of every path
    // ("./dl" saved "./dl/x.jpg" as "/x.jpg", "./dlcats/x.jpg" as
    // "cats/x.jpg"); it comes first again. A path that becomes one already
    // recorded keeps the newer row.
    const std::string& prefix = settings().local_folder;
    const std::string base = catalog_base(prefix);
    // Holds no slash, as the base ends at the last one. The prefix "./dl" gives "dl", turning
    // "/x.jpg" into "dl/x.jpg"; "./dl/" gives nothing, and the first update is left out.
    const std::string kept = prefix.substr(base.size());
    if (!kept.empty())
      Statement(db_.get(), "UPDATE OR REPLACE files SET path = ?1 || path;").bind(kept).run();
    // Matters when nothing was put in front: under "./dl/" an old "/x.jpg" becomes "x.jpg", the
    // form catalog_path_of gives now.
    Statement(db_.get(),
              "UPDATE OR REPLACE files SET path = ltrim(path, '/') WHERE path LIKE '/%';")
        .run();
    exec(db_.get(), ("PRAGMA user_version = " + std::to_string(kPathsFromBase) + ";").c_str(),
         catalog_options().path);
  });
}

// Prepares a statement on first use and returns the same one afterwards. The catalogue goes on
// owning it. Two Statement objects over the same SQL must not be alive at once, as they would
// share one cursor and one set of values. A failed preparation leaves the slot empty, so the next
// call tries again.
sqlite3_stmt* Catalog::kept(const char* sql) {
  SqliteStatement& slot = kept_[sql];
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    slot.reset(raw);
    if (rc != SQLITE_OK)
      throw DbError(catalog_options().path + ": " + sql + ": " + sqlite3_errmsg(db_.get()));
  }
  return slot.get();
}

// BEGIN IMMEDIATE takes the write lock at the start, so waiting for another writer happens before
// any work is done. SQLite does not nest transactions: the work must not call this again, nor
// run_complete, which does.
void Catalog::transaction(const std::function<void()>& work) {
  static const char* const kBegin = "BEGIN IMMEDIATE;";
  static const char* const kCommit = "COMMIT;";
  Statement(db_.get(), kept(kBegin), kBegin).run();
  try {
    work();
  } catch (...) {
    // The result is ignored so that the caller gets the exception that stopped the work.
    sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
  Statement(db_.get(), kept(kCommit), kCommit).run();
}

// Gives the id for a search, adding it if it is new. The insert is skipped when the UNIQUE key
// exists, and the select then finds the row in both cases. Both statements share one binder, so
// their nine columns must stay in the same order.
long long Catalog::source(const SourceKey& k) {
  const auto bind_key = [&k](Statement& s) -> Statement& {
    return s.bind(k.mode)
        .bind(k.query)
        .bind(k.media)
        .bind(k.license)
        .bind(k.style)
        .bind(k.color)
        .bind(k.orientation)
        .bind(k.start_page)
        .bind(k.end_page);
  };
  Statement insert(db_.get(),
                   "INSERT OR IGNORE INTO sources(mode, query, media, license, style, color,"
                   " orientation, start_page, end_page) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
  bind_key(insert).run();
  Statement select(db_.get(),
                   "SELECT id FROM sources WHERE mode = ? AND query = ? AND media = ? AND"
                   " license = ? AND style = ? AND color = ? AND orientation = ? AND"
                   " start_page = ? AND end_page = ?;");
  if (!bind_key(select).step()) throw DbError(catalog_options().path + ": source not recorded");
  return select.number(0);
}

// An unknown id gives empty times and no ranges rather than an error. Ranges come in ascending
// order of their lower bound.
Catalog::SourceState Catalog::state(long long source) {
  SourceState out;
  Statement s(db_.get(), "SELECT last_complete, run_started FROM sources WHERE id = ?;");
  if (s.bind(source).step()) {
    out.last_complete = s.maybe(0);
    out.run_started = s.maybe(1);
  }
  Statement w(db_.get(), "SELECT min, max, found FROM windows WHERE source = ? ORDER BY min;");
  w.bind(source);
  while (w.step()) out.done.push_back({w.number(0), w.number(1), w.number(2)});
  return out;
}

// Keeps an earlier start: a run begun at 100, interrupted and taken up at 200 still counts from
// 100, and that is the time run_complete later records.
void Catalog::begin_run(long long source, long long now) {
  Statement(db_.get(), "UPDATE sources SET run_started = coalesce(run_started, ?) WHERE id = ?;")
      .bind(now)
      .bind(source)
      .run();
}

// Recording the same bounds for a source again replaces the count found instead of adding a second
// row.
void Catalog::window_done(long long source, const DoneRange& r) {
  Statement(db_.get(),
            "INSERT OR REPLACE INTO windows(source, min, max, found) VALUES (?, ?, ?, ?);")
      .bind(source)
      .bind(r.min)
      .bind(r.max)
      .bind(r.found)
      .run();
}

// Moves the start time into last_complete and drops the finished ranges in one transaction, so
// that state() cannot report ranges of a run that is already over. SQL evaluates the right-hand
// sides on the old row, so clearing run_started does not affect the coalesce. Without a recorded
// start, last_complete stays as it was.
void Catalog::run_complete(long long source) {
  transaction([&] {
    Statement(db_.get(),
              "UPDATE sources SET last_complete = coalesce(run_started, last_complete),"
              " run_started = NULL WHERE id = ?;")
        .bind(source)
        .run();
    Statement(db_.get(), "DELETE FROM windows WHERE source = ?;").bind(source).run();
  });
}

// Empty when the path has no row. A row marked damaged is still returned, with the second value
// true, so the caller has to look at it.
std::optional<Catalog::Known> Catalog::file(const std::string& path) {
  static const char* const kSql =
      "SELECT md5, damage IS NOT NULL, fetched_md5 FROM files WHERE path = ?;";
  Statement s(db_.get(), kept(kSql), kSql);
  if (!s.bind(path).step()) return std::nullopt;
  return Known{s.text(0), s.number(1) != 0, s.maybe_text(2)};
}

// REPLACE removes the old row and inserts a new one, so a former damage mark is cleared and gone
// falls back to 0, whatever the passed file says about it.
void Catalog::record(const CatalogFile& f, std::optional<long long> source) {
  static const char* const kSql =
      "INSERT OR REPLACE INTO files(path, photo_id, label, bytes, md5, uploaded,"
      " last_update, source, saved, damage, quality, fetched_md5)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?);";
  static const char* const kOwnFile = "DELETE FROM same_as WHERE path = ?;";
  // The photo has a file of its own now.
  Statement(db_.get(), kept(kOwnFile), kOwnFile).bind(f.path).run();
  // The digest of the fetched bytes is stored only when it differs from that of the file on disk;
  // NULL therefore means that the two are the same or that none was given.
  Statement(db_.get(), kept(kSql), kSql)
      .bind(f.path)
      .bind(f.photo_id)
      .bind(f.label)
      .bind(f.bytes)
      .bind(f.md5)
      .bind(f.uploaded)
      .bind(f.last_update)
      .bind(source)
      .bind(f.saved)
      .bind(f.quality)
      .bind(f.fetched_md5 && *f.fetched_md5 != f.md5 ? f.fetched_md5 : std::nullopt)
      .run();
}

// Writes only the same_as table. A row for the same path in files is left alone, and the size and
// upload time are not kept here.
void Catalog::record_same_as(const CatalogFile& f, std::optional<long long> source) {
  static const char* const kSql =
      "INSERT OR REPLACE INTO same_as(path, photo_id, label, md5, source, saved)"
      " VALUES (?, ?, ?, ?, ?, ?);";
  Statement(db_.get(), kept(kSql), kSql)
      .bind(f.path)
      .bind(f.photo_id)
      .bind(f.label)
      .bind(f.md5)
      .bind(source)
      .bind(f.saved)
      .run();
}

std::optional<std::string> Catalog::same_as(const std::string& path) {
  static const char* const kSql = "SELECT md5 FROM same_as WHERE path = ?;";
  Statement s(db_.get(), kept(kSql), kSql);
  if (!s.bind(path).step()) return std::nullopt;
  return s.text(0);
}

// One photo may have several paths with this digest, so ids are made distinct; they come back
// sorted.
std::vector<std::string> Catalog::same_as_photos(const std::string& md5) {
  Statement s(db_.get(), "SELECT DISTINCT photo_id FROM same_as WHERE md5 = ? ORDER BY photo_id;");
  s.bind(md5);
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  return out;
}

// Removes the entries for every path of the photo, not just one.
void Catalog::forget_same_as(const std::string& photo_id) {
  Statement(db_.get(), "DELETE FROM same_as WHERE photo_id = ?;").bind(photo_id).run();
}

// Fills in only the five columns the table has; the other members of CatalogFile keep their
// defaults. The read is still open while visit runs.
void Catalog::each_same_as(const std::function<void(const CatalogFile&)>& visit) {
  Statement s(db_.get(), "SELECT path, photo_id, label, md5, saved FROM same_as ORDER BY path;");
  while (s.step()) {
    CatalogFile f;
    f.path = s.text(0);
    f.photo_id = s.text(1);
    f.label = s.text(2);
    f.md5 = s.text(3);
    f.saved = s.number(4);
    visit(f);
  }
}

std::vector<DamagedFile> Catalog::damaged(long long source) {
  std::vector<DamagedFile> out;
  Statement s(db_.get(),
              "SELECT path, uploaded, damage = 'missing', md5 FROM files"
              " WHERE source = ? AND damage IS NOT NULL ORDER BY path;");
  // Rows recorded without a source have NULL there and match no id, so they are not returned by
  // this method.
  s.bind(source);
  while (s.step()) out.push_back({s.text(0), s.maybe(1), s.number(2) != 0, s.text(3)});
  return out;
}

namespace {

// The columns of a whole row, in the order file_row reads them.
#define QB_FILE_COLUMNS \
  "path, photo_id, label, bytes, md5, uploaded, last_update, saved, quality, gone, fetched_md5"

// Reads by position, so a change to the column list above needs the same change here, and the
// values must also follow the member order of CatalogFile.
CatalogFile file_row(const Statement& s) {
  return {s.text(0),  s.text(1),   s.text(2),       s.number(3),      s.text(4),       s.maybe(5),
          s.maybe(6), s.number(7), s.maybe_text(8), s.number(9) != 0, s.maybe_text(10)};
}

}  // namespace

// Includes rows that are marked damaged or gone; visit has to tell them apart where it matters.
void Catalog::each_file(const std::function<void(const CatalogFile&)>& visit) {
  Statement s(db_.get(), "SELECT " QB_FILE_COLUMNS " FROM files ORDER BY path;");
  while (s.step()) visit(file_row(s));
}

// Finds a file by the digest of its bytes on disk or of the bytes as fetched. Files marked gone or
// damaged are left out, so the rows returned are ones not known to be missing or changed.
std::vector<CatalogFile> Catalog::files_with_md5(const std::string& md5) {
  static const char* const kSql = "SELECT " QB_FILE_COLUMNS
                                  " FROM files WHERE (md5 = ?1 OR fetched_md5 = ?1) AND gone = 0"
                                  " AND damage IS NULL"
                                  " ORDER BY path;";
  Statement s(db_.get(), kept(kSql), kSql);
  // One bind is enough, because ?1 stands in both comparisons.
  s.bind(md5);
  std::vector<CatalogFile> out;
  while (s.step()) out.push_back(file_row(s));
  return out;
}

// Gives the row its new path and marks it gone, which takes it out of files_with_md5. A row
// already at the new path is replaced; an unknown old path changes nothing.
void Catalog::moved(const std::string& from, const std::string& to) {
  Statement(db_.get(), "UPDATE OR REPLACE files SET path = ?, gone = 1 WHERE path = ?;")
      .bind(to)
      .bind(from)
      .run();
}

long long Catalog::file_count() {
  Statement s(db_.get(), "SELECT count(*) FROM files;");
  // count(*) gives one row even for an empty table, so the result of the step need not be tested.
  s.step();
  return s.number(0);
}

void Catalog::clear_marks() {
  Statement(db_.get(), "UPDATE files SET damage = NULL WHERE damage IS NOT NULL;").run();
}

// Empty both for an unknown photo and for one that was asked for but has not been recorded as
// done.
std::optional<SocialDone> Catalog::social_done(const std::string& photo_id) {
  static const char* const kSql =
      "SELECT done_parts, done_update FROM social WHERE photo_id = ? AND done_parts IS NOT NULL;";
  Statement s(db_.get(), kept(kSql), kSql);
  if (!s.bind(photo_id).step()) return std::nullopt;
  return SocialDone{s.text(0), s.maybe(1)};
}

// An upsert rather than INSERT OR REPLACE, which would drop the row and with it done_parts and
// done_update, making a finished photo pending again.
void Catalog::social_wanted(const SocialPhoto& p) {
  static const char* const kSql =
      "INSERT INTO social(photo_id, sidecar, parts, last_update, comments, faves)"
      " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(photo_id) DO UPDATE SET sidecar = excluded.sidecar,"
      " parts = excluded.parts, last_update = excluded.last_update,"
      " comments = excluded.comments, faves = excluded.faves;";
  Statement(db_.get(), kept(kSql), kSql)
      .bind(p.photo_id)
      .bind(p.sidecar)
      .bind(p.parts)
      .bind(p.last_update)
      .bind(p.comments)
      .bind(p.faves)
      .run();
}

// A photo is pending until what was done matches what is wanted. With equal parts and both updates
// at 5 it is left out; once last_update becomes 7 it returns. IS NOT compares NULLs as values,
// where <> would give NULL and lose the row. A photo without a last update stays pending, as
// nothing shows that it is current.
std::vector<SocialPhoto> Catalog::social_pending() {
  std::vector<SocialPhoto> out;
  Statement s(db_.get(),
              "SELECT photo_id, sidecar, parts, last_update, comments, faves FROM social"
              " WHERE done_parts IS NULL OR done_parts IS NOT parts OR last_update IS NULL"
              " OR done_update IS NOT last_update ORDER BY photo_id;");
  while (s.step())
    out.push_back({s.text(0), s.text(1), s.text(2), s.maybe(3), s.maybe(4), s.maybe(5)});
  return out;
}

// Tells whether some of the words were not part of the source's last complete walk. A source never
// walked lacks any word asked for, and an empty list lacks nothing.
bool Catalog::social_lacking(long long source, const std::vector<std::string>& words) {
  static const char* const kSql = "SELECT parts FROM social_walks WHERE source = ?;";
  Statement s(db_.get(), kept(kSql), kSql);
  if (!s.bind(source).step()) return !words.empty();
  // Commas at both ends make only whole words match: in ",comments,faves," the search for ",fave,"
  // fails. The stored list must therefore have no spaces around its commas.
  const std::string walked = "," + s.text(0) + ",";
  for (const std::string& w : words)
    if (walked.find("," + w + ",") == std::string::npos) return true;
  return false;
}

void Catalog::social_walked(long long source, const std::string& parts) {
  Statement(db_.get(), "INSERT OR REPLACE INTO social_walks(source, parts) VALUES (?, ?);")
      .bind(source)
      .bind(parts)
      .run();
}

// Empty when no walk to the end was recorded, which differs from a recorded walk with an empty
// list.
std::optional<std::string> Catalog::sidecars_walked(long long source) {
  static const char* const kSql = "SELECT sidecars FROM sidecar_walks WHERE source = ?;";
  Statement s(db_.get(), kept(kSql), kSql);
  if (!s.bind(source).step()) return std::nullopt;
  return s.text(0);
}

void Catalog::sidecars_walked(long long source, const std::string& sidecars) {
  Statement(db_.get(), "INSERT OR REPLACE INTO sidecar_walks(source, sidecars) VALUES (?, ?);")
      .bind(source)
      .bind(sidecars)
      .run();
}

// Sets the wanted and the done values alike, so social_pending leaves the photo out, unless
// last_update is empty. It only updates: without an earlier social_wanted there is no row and
// nothing is recorded.
void Catalog::social_record(const std::string& photo_id, const std::string& parts,
                            std::optional<long long> last_update) {
  static const char* const kSql =
      "UPDATE social SET parts = ?, done_parts = ?, last_update = ?, done_update = ?"
      " WHERE photo_id = ?;";
  Statement(db_.get(), kept(kSql), kSql)
      .bind(parts)
      .bind(parts)
      .bind(last_update)
      .bind(last_update)
      .bind(photo_id)
      .run();
}

// The table's CHECK accepts just these two words. The std::string is needed because a plain
// literal would fit the text and the optional text overloads of bind equally well. A path without
// a row is ignored.
void Catalog::mark(const std::string& path, bool missing) {
  static const char* const kSql = "UPDATE files SET damage = ? WHERE path = ?;";
  Statement(db_.get(), kept(kSql), kSql)
      .bind(std::string(missing ? "missing" : "changed"))
      .bind(path)
      .run();
}

namespace {

// lstat looks at the name itself, so a symbolic link that leads nowhere still counts as taken.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the damaged catalogue to a name of its own (a second damage the same
// day gets "-2", and so on) and returns that name. Its -wal goes with it, or
// the new catalogue would take its frames for its own; the -shm is only an
// index of the -wal, and goes.
std::string set_aside(const std::string& path) {
  const std::string base = path + ".damaged-" + local_today();
  std::string aside = base;
  // Both names must be free, because the -wal is renamed along with the database. The first try
  // has no number, the next ones end in "-2", "-3" and so on, up to a limit that keeps the loop
  // from running on.
  for (int n = 2; present(aside) || present(aside + "-wal"); ++n) {
    if (n > 1000) throw FileError(base + ": too many damaged catalogues set aside");
    aside = base + "-" + std::to_string(n);
  }
  // Both renames leave the folder's sync for later, and one call below does it for them together.
  rename_into_place(path, aside, FolderSync::later);
  if (present(path + "-wal")) rename_into_place(path + "-wal", aside + "-wal", FolderSync::later);
  ::unlink((path + "-shm").c_str());
  sync_folder_of(path);
  return aside;
}

}  // namespace

// Only CatalogDamaged leads to a new catalogue; a locked file or one that cannot be opened throws
// DbError through to the caller and stays where it is. By the time the handler runs, the
// half-built Catalog has been unwound and its connection closed, so the files can be moved.
std::unique_ptr<Catalog> open_catalog_for_run(const std::string& path, Gui& gui) {
  try {
    return std::make_unique<Catalog>(path);
  } catch (const CatalogDamaged& e) {
    const std::string aside = set_aside(path);
    gui.error_line(tr("{1} は壊れているので {2} に移し、新しいカタログを始めます（{3}）。", path,
                      aside, std::string(e.what())));
  }
  // Reached only after the old file was set aside. A failure of this second opening goes to the
  // caller.
  return std::make_unique<Catalog>(path);
}

}  // namespace quillaby
