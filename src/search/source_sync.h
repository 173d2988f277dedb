#pragma once
// The catalogue's part in one run of a source: which of its results the run
// asks for (only what is new since its last completed run; not the windows
// an unfinished run completed), the record of every file the run keeps, and
// the note that the run reached its end.
#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "search/upload_windows.h"

namespace quillaby {

class Catalog;
struct PhotoSource;
struct KeptCopy;
struct SavedFile;

// Hands everything on to `inner`, counting the error reports: a window or a
// run during which one was made is not complete, so that the next run walks
// it again and a file that failed is not left behind for good.
class FaultCountingGui : public ForwardingGui {
 public:
  explicit FaultCountingGui(Gui& inner) : ForwardingGui(inner) {}
  // A refused body (a one-line report) is a fault as much as a caught error
  // is; either goes on to the inner window as the report it is, for its own
  // count.
  void report(const ErrorReport& report) noexcept override;
  long long faults() const { return faults_.load(); }

 private:
  std::atomic<long long> faults_{0};
};

// The path below the download folder, as the catalogue keeps it.
std::string relative_path(const std::string& hozon_path);

class SourceSync {
 public:
  // With the catalogue off, or failing (reported), the run walks its source
  // whole and records nothing.
  SourceSync(const PhotoSource& source, Gui& gui);
  ~SourceSync();
  SourceSync(const SourceSync&) = delete;
  SourceSync& operator=(const SourceSync&) = delete;

  // The earliest upload date the run asks for, when it asks only for what
  // is new.
  std::optional<long long> since() const { return since_; }
  // For the walk over windows: since, the completed windows, and their note.
  WindowLedger ledger(const FaultCountingGui& gui);
  // One-second windows holding the photos whose files a check found missing
  // or changed, for a run that otherwise would not list them.
  const std::vector<UploadWindow>& damaged_windows() const { return damaged_; }

  // Whether the run's files are recorded (the catalogue is on and opened),
  // and so their digests wanted.
  bool records() const { return catalog_ != nullptr; }
  // Whether the catalogue has a row for the file at `path` (a save path).
  // One that cannot be looked up counts as known: nothing is removed on a
  // guess.
  bool knows(const std::string& path);
  // The file kept in place of the one the duplicate store removed from
  // `path` (a save path), when the catalogue knows one that is still there.
  // Throws DbError.
  std::optional<KeptCopy> kept_copy(const std::string& path);
  // Records the kept files of a photo. Failures are reported.
  void photo_saved(const nlohmann::json& photo, const std::vector<SavedFile>& files, Gui& gui);
  // The run reached the end of its source. Failures are reported.
  void complete(Gui& gui);

 private:
  void begin(const PhotoSource& source, Gui& gui);

  std::unique_ptr<Catalog> catalog_;
  std::optional<long long> source_;
  bool recording_only_ = false;  // source_ is another list's (record_as)
  std::optional<long long> since_;
  std::vector<DoneWindow> done_;
  std::vector<UploadWindow> damaged_;
};

}  // namespace quillaby
