#pragma once
// The catalogue "catalog.db": every file a run kept, and how far each source
// (a search, a list) has been walked: the start of its last completed run,
// and the upload-date windows its unfinished run has completed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "dupstore/handles.h"

namespace quillaby {

// The catalogue's name in the working folder.
inline constexpr const char* kCatalogFile = "catalog.db";

// Where the catalogue lives and how long a statement waits for a catalogue
// another connection holds. An empty path turns the catalogue off: the
// programs name it once they are in their working folder, tests point it at
// a temporary file. Reset with `catalog_options() = CatalogOptions{}`.
struct CatalogOptions {
  std::string path;
  int busy_timeout_ms = 3000;
  // Off (--full): every run walks its source whole, as if it were new.
  bool incremental = true;
};
CatalogOptions& catalog_options();
bool catalog_enabled();

// Where catalogue paths are relative to: the download prefix (down_folder)
// when it names a folder (ends in "/"); otherwise the folder holding it, so
// that a prefix such as "./dl" keeps its last part in every path ("dl/x.jpg",
// "dlcats/x.jpg"). Paths never begin with a separator, so that a person or a
// script joins them to this folder.
std::string catalog_base(const std::string& prefix);
// The catalogue's path of a saved file's path (one made from `prefix`).
std::string catalog_path_of(const std::string& prefix, const std::string& saved_path);
// The file a catalogue path names.
std::string disk_path_of(const std::string& prefix, const std::string& catalog_path);

// What makes two runs the same source: its kind ("user", "search", a list's
// method), its query, and the settings that change its results.
struct SourceKey {
  std::string mode, query;
  std::string media, license, style, color, orientation;
  long long start_page = 1, end_page = 0;
};

// An upload-date range (whole Unix seconds, both inclusive) a run walked to
// its end, and the results the service counted in it.
struct DoneRange {
  long long min = 0, max = 0;
  long long found = 0;
};

// One kept file.
struct CatalogFile {
  std::string path;  // relative to the download folder
  std::string photo_id, label;
  long long bytes = 0;
  std::string md5;
  std::optional<long long> uploaded, last_update;
  long long saved = 0;  // Unix seconds
  // A video's: the label of the size it was fetched as ("Video Original",
  // "720p", ...; the stream type for a stream), when known.
  std::optional<std::string> quality;
  // Moved to removed/ (the photo is gone from the service, or the file was
  // replaced): no longer part of the backup.
  bool gone = false;
  // The digest the file had as fetched, when a metadata writer rewrote it
  // since: the duplicate store knows a file by this one.
  std::optional<std::string> fetched_md5 = std::nullopt;
};

// A file the check found missing or different, and that the next run of its
// source fetches again.
struct DamagedFile {
  std::string path;
  std::optional<long long> uploaded;
  bool missing = false;
  std::string md5;
};

// A photo whose social parts (comments, notes, ...) a run asks for: where
// its JSON sidecar is (relative to the download folder), the parts asked
// ("comments,notes"), and its last update and counts as the list gave them.
struct SocialPhoto {
  std::string photo_id, sidecar, parts;
  std::optional<long long> last_update, comments, faves;
};

// The parts a photo's sidecar holds and the last update they reflect.
struct SocialDone {
  std::string parts;
  std::optional<long long> last_update;
};

class Gui;

// What the constructor throws for a file that is no SQLite database, or one
// whose pages are damaged.
class CatalogDamaged : public DbError {
 public:
  using DbError::DbError;
};

// One connection to the catalogue, created (owner-only) with its tables when
// missing. Rows an older version kept relative to the prefix itself, or with
// a leading separator, are mended to catalog_base(settings' prefix) when it
// is opened. Every call throws DbError on a failing statement.
class Catalog {
 public:
  explicit Catalog(const std::string& path);

  // The source's id, made on first sight.
  long long source(const SourceKey& key);

  struct SourceState {
    std::optional<long long> last_complete;  // start of the last completed run
    std::optional<long long> run_started;    // start of the run not yet completed
    std::vector<DoneRange> done;             // that run's completed windows
  };
  SourceState state(long long source);
  // A run begins: one already begun and not completed keeps its start.
  void begin_run(long long source, long long now);
  void window_done(long long source, const DoneRange& range);
  // The run reached its end: its start becomes the source's sync point and
  // its windows are forgotten.
  void run_complete(long long source);

  // The row of the file at `path`, when there is one, and whether it is
  // marked damaged.
  struct Known {
    std::string md5;
    bool damaged = false;
    std::optional<std::string> fetched_md5 = std::nullopt;  // CatalogFile's
  };
  std::optional<Known> file(const std::string& path);
  // Records a kept file (replacing an older row of the same path), clearing
  // any damage mark.
  void record(const CatalogFile& f, std::optional<long long> source);
  // Records that the photo's file at f.path was removed by the duplicate
  // store, its bytes kept by a file of digest f.md5 (only path, photo_id,
  // label, md5 and saved are kept). Recording a file at that path later
  // drops it.
  void record_same_as(const CatalogFile& f, std::optional<long long> source);
  // The digest by which the duplicate at `path` is kept, when there is one.
  std::optional<std::string> same_as(const std::string& path);
  // The photos recorded as duplicates kept by a file of digest `md5`, in
  // id order.
  std::vector<std::string> same_as_photos(const std::string& md5);
  // The photo is gone: its duplicates' records go.
  void forget_same_as(const std::string& photo_id);
  // Every duplicate recorded, in path order (the fields record_same_as keeps).
  void each_same_as(const std::function<void(const CatalogFile&)>& visit);

  // The files of `source` marked damaged.
  std::vector<DamagedFile> damaged(long long source);

  // Every row, in path order, for the check.
  void each_file(const std::function<void(const CatalogFile&)>& visit);
  // The rows of files with content `md5` (now, or as fetched) that are
  // neither gone nor marked damaged, in path order: where a duplicate's
  // bytes are kept.
  std::vector<CatalogFile> files_with_md5(const std::string& md5);
  long long file_count();
  // The file at `from` was moved aside to `to` (under removed/): its row
  // follows it, marked gone.
  void moved(const std::string& from, const std::string& to);
  // Marks the file at `path` missing, or changed.
  void mark(const std::string& path, bool missing);
  // Clears every mark.
  void clear_marks();

  // The social parts recorded done for `photo_id`, if any.
  std::optional<SocialDone> social_done(const std::string& photo_id);
  // Notes that the photo's parts are to be asked (keeping what is done).
  void social_wanted(const SocialPhoto& photo);
  // The photos noted and not yet done as noted, in id order.
  std::vector<SocialPhoto> social_pending();
  // Whether `source`'s last walk to its end asked for fewer social parts
  // than `words`: its photos listed then lack the others.
  bool social_lacking(long long source, const std::vector<std::string>& words);
  // `source` was walked to its end asking for `parts` ("comments,notes").
  void social_walked(long long source, const std::string& parts);
  // The sidecars ("json,xmp", "" for none) written when `source` was last
  // walked to its end; none recorded for a catalogue older than the record.
  std::optional<std::string> sidecars_walked(long long source);
  // `source` was walked to its end writing `sidecars`.
  void sidecars_walked(long long source, const std::string& sidecars);
  // The photo's sidecar now holds `parts` as of `last_update`.
  void social_record(const std::string& photo_id, const std::string& parts,
                     std::optional<long long> last_update);

  // Runs `work` in one transaction.
  void transaction(const std::function<void()>& work);

 private:
  // The statement of `sql` (a literal: its address is the key), prepared on
  // first use and kept: the calls made for every saved file then parse
  // nothing.
  sqlite3_stmt* kept(const char* sql);
  void mend_paths();

  // Declared first: the kept statements are finalized before it closes.
  SqliteDb db_;
  std::unordered_map<const char*, SqliteStatement> kept_;
};

// The catalogue at `path` for a run. A damaged one would fail every run
// after: it is moved aside as "<path>.damaged-<date>" (its -wal with it),
// told in one report, and a new one started. Throws DbError or FileError.
std::unique_ptr<Catalog> open_catalog_for_run(const std::string& path, Gui& gui);

}  // namespace quillaby
