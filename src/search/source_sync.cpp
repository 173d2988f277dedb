#include "search/source_sync.h"

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "catalog/catalog.h"
#include "core/clock_text.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/md5.h"
#include "core/settings.h"
#include "download/save.h"
#include "search/account_tidy.h"
#include "search/page_loop.h"
#include "search/social_pass.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

// A re-run asks again for a day before the last run began: uploads the
// service lists late, and clocks that disagree, are not missed.
constexpr long long kOverlap = 86400;

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

// The sidecars a run writes, as the catalogue records them per walk.
std::string sidecar_words(const Settings& s) {
  std::string out = s.metadata_json ? "json" : "";
  if (s.metadata_xmp) out += out.empty() ? "xmp" : ",xmp";
  return out;
}

}  // namespace

std::string relative_path(const std::string& hozon_path) {
  return catalog_path_of(settings().local_folder, hozon_path);
}

SourceSync::SourceSync(const PhotoSource& source, Gui& gui) {
  if (!catalog_enabled()) return;
  try {
    catalog_ = open_catalog_for_run(catalog_options().path, gui);
    if (source.catalog_key) {
      begin(source, gui);
    } else if (source.record_as) {
      source_ = catalog_->source(*source.record_as);
      recording_only_ = true;
    }
  } catch (...) {
    QB_ERROR_MES(gui);
    catalog_.reset();
    source_.reset();
    since_.reset();
    done_.clear();
    damaged_.clear();
  }
}

SourceSync::~SourceSync() = default;

void SourceSync::begin(const PhotoSource& source, Gui& gui) {
  const Settings& s = settings();
  source_ = catalog_->source(*source.catalog_key);
  const Catalog::SourceState state = catalog_->state(*source_);
  catalog_->begin_run(*source_, now_seconds());

  // A damaged file is put aside so that its photo's next listing fetches it
  // again; a missing one needs only the listing.
  bool all_dated = true;
  std::set<long long> seconds;
  for (const DamagedFile& f : catalog_->damaged(*source_)) {
    const std::string path = disk_path_of(s.local_folder, f.path);
    std::error_code ec;
    if (!f.missing && fs::is_regular_file(path, ec)) {
      gui.mes(path + tr(":壊れているので取り直します。"), 1);
      if (!fs::remove(path, ec) && ec) throw FileError(path + ": cannot delete: " + ec.message());
    }
    if (f.uploaded) {
      seconds.insert(*f.uploaded);
    } else {
      all_dated = false;
    }
  }

  // Only a list that can be asked by upload date, walked from its start to
  // its end, can be walked in part.
  const bool by_date = source.window_request && s.start_page == 1 && s.end_page == 0;
  if (!by_date || source.walk_whole || !catalog_options().incremental || s.incremental == 0) return;
  for (const DoneRange& d : state.done) done_.push_back({{d.min, d.max}, d.found});
  if (!state.last_complete || !all_dated) return;
  // Photos listed before a part was asked for are listed again, for their
  // counts and their last updates.
  if (const SocialParts social = SocialParts::asked();
      social.any() && catalog_->social_lacking(*source_, social.word_list()))
    return;
  // Photos listed under other sidecar settings lack this run's sidecars;
  // their files are on disk, so the whole listing costs no transfer.
  if (catalog_->sidecars_walked(*source_).value_or("") != sidecar_words(s)) return;
  since_ = *state.last_complete - kOverlap;
  for (const long long t : seconds)
    if (t < *since_) damaged_.push_back({t, t});
  gui.mes(tr("前回（{1}）以降の投稿だけを取得します。",
             local_text(*state.last_complete, "%Y-%m-%d %H:%M").value_or("")),
          1);
}

void FaultCountingGui::report(const ErrorReport& report) noexcept {
  ++faults_;
  inner().report(report);
}

WindowLedger SourceSync::ledger(const FaultCountingGui& gui) {
  WindowLedger out;
  out.faults = [&gui] { return gui.faults(); };
  if (since_) out.since = *since_;
  out.done = done_;
  if (catalog_ && source_ && !recording_only_) {
    out.completed = [this](const DoneWindow& d) {
      catalog_->window_done(*source_, {d.range.min, d.range.max, d.found});
    };
  }
  return out;
}

void SourceSync::photo_saved(const nlohmann::json& photo, const std::vector<SavedFile>& files,
                             Gui& gui) {
  if (!catalog_) return;
  try {
    std::vector<CatalogFile> rows, same_as;
    for (const SavedFile& saved : files) {
      // Fetched and removed as a duplicate: known by its digest, so that
      // later runs need not fetch it again.
      if (saved.result.fetched && saved.result.duplicate) {
        CatalogFile row;
        row.path = relative_path(saved.result.duplicate->path);
        row.photo_id = saved.file.photo_id;
        row.label = saved.file.label;
        row.md5 = saved.result.duplicate->md5;
        row.saved = now_seconds();
        same_as.push_back(std::move(row));
      }
      if (!saved.result.kept) continue;
      const FileToSave& f = saved.file;
      CatalogFile row;
      row.path = relative_path(saved.path());
      const auto known = catalog_->file(row.path);
      if (!saved.result.fetched && known && !known->damaged) continue;
      // A file fetched now has the digest its save step left; a file found
      // already there gets its digest from what is on disk.
      row.md5 = !saved.result.md5.empty() ? saved.result.md5 : md5_of_file(saved.path());
      if (!saved.result.fetched_md5.empty()) row.fetched_md5 = saved.result.fetched_md5;
      row.bytes = static_cast<long long>(fs::file_size(saved.path()));
      row.photo_id = f.photo_id;
      row.label = f.label;
      if (f.quality && !f.quality->empty()) row.quality = *f.quality;
      if (photo.is_object()) {
        row.uploaded = unix_seconds(photo, "dateupload");
        row.last_update = unix_seconds(photo, "lastupdate");
      }
      row.saved = now_seconds();
      rows.push_back(std::move(row));
    }
    if (rows.empty() && same_as.empty()) return;
    catalog_->transaction([&] {
      for (const CatalogFile& row : rows) catalog_->record(row, source_);
      for (const CatalogFile& row : same_as) catalog_->record_same_as(row, source_);
    });
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

std::optional<KeptCopy> SourceSync::kept_copy(const std::string& path) {
  if (!catalog_) return std::nullopt;
  const auto md5 = catalog_->same_as(relative_path(path));
  if (!md5) return std::nullopt;
  const std::vector<std::string> kept = kept_files_with(*catalog_, *md5);
  if (kept.empty()) return std::nullopt;
  return KeptCopy{*md5, kept.front()};
}

bool SourceSync::knows(const std::string& path) {
  if (!catalog_) return true;
  try {
    return catalog_->file(relative_path(path)).has_value();
  } catch (...) {
    return true;
  }
}

void SourceSync::complete(Gui& gui) {
  if (!catalog_ || !source_ || recording_only_) return;
  try {
    catalog_->run_complete(*source_);
    catalog_->social_walked(*source_, SocialParts::asked().words());
    catalog_->sidecars_walked(*source_, sidecar_words(settings()));
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

}  // namespace quillaby
