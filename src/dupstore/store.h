#pragma once
// The content-digest duplicate store "hash.db" (table1, column hash).
#include <string>

namespace quillaby {

class Gui;

// Where the store lives and how long a statement waits for a store that
// another connection holds. One place for the module's state, so tests can
// point it at a temporary file and shorten the wait; reset with
// `store_options() = StoreOptions{}`. Set before the worker starts.
struct StoreOptions {
  std::string path = "hash.db";
  int busy_timeout_ms = 3000;
};
StoreOptions& store_options();

// Creates a new, empty store at `path`: table1 with its column hash and an
// index on it. A file already at `path` is left as it is. Throws DbError or
// FileError.
void create_store(const std::string& path);

// Start of every run: empties table1 when hash_sqlite_auto_del is 1.
// Failures are reported, never thrown.
void sqlite_hash_db_del(Gui& gui);

// Deletes the file when the digest is known, stores the digest otherwise.
// Failures are reported, never thrown; no failure deletes the file.
void sqlite_hash_add(const std::string& hash, const std::string& hozon_path, Gui& gui);

// The duplicate check of a whole body before it is put in place. `hash` is
// its digest, `temp_path` the temporary holding it. A known digest: the
// duplicate message is logged with hozon_path, and the temporary is left for
// the caller to remove (it never reaches hozon_path). A new one: the digest
// is stored in one transaction with putting the temporary at hozon_path.
// Where the file system allows it, the temporary is linked into place before
// the commit and removed after it, so a kill in between leaves a second
// link that remember_placed_digest repairs. A failing store is reported and
// the file put in place without its digest. Throws FileError only when the
// file cannot be put in place.
void place_unless_duplicate(const std::string& hash, const std::string& temp_path,
                            const std::string& hozon_path, Gui& gui);

// Stores the digest of `path`, a temporary a killed run had already linked
// into place, when the store lacks it. Does nothing unless hash_sqlite is 1.
// Throws DbError or FileError.
void remember_placed_digest(const std::string& path);

// Within a run, a store failure is reported the first time; the same
// failure again (for the next file, and the next) is only counted. Tells
// each count, one line apiece, and starts counting afresh: called at the
// run's end.
void report_repeated_store_failures(Gui& gui);

// The check run after a fetch: sqlite_hash_add(md5_of_file(path), path), every
// failure reported. Does nothing unless hash_sqlite is 1, so a caller may
// call it unconditionally. A file that cannot be read (the fetch failed) is
// reported once and nothing is looked up. Returns the digest looked up, ""
// when there was none.
std::string duplicate_check(const std::string& hozon_path, Gui& gui);

}  // namespace quillaby
