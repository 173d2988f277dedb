/*
 * Moves the files of removed photos into a dated folder under removed/ instead of deleting them,
 * and keeps the catalogue in step. Files whose bytes a staying photo still needs can first be
 * filtered out of the removals. The moves are then planned and written to that day's manifest, and
 * only afterwards are files renamed and catalogue rows changed. Since the renaming works from the
 * manifests on disk, not from memory, it can be repeated after an interruption and picks up what
 * an earlier run left undone.
 */
#include "search/removals.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "catalog/catalog.h"
#include "core/clock_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"

namespace quillaby {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each day's folder has its own manifest: an object whose "moved" array holds one entry per
// removal, with the from and to of its files.
constexpr const char* kManifest = "removed.json";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A manifest's entries; none for a missing or unreadable file.
ordered_json manifest_entries(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return ordered_json::array();
  // With exceptions turned off, broken JSON parses to a discarded value, which is not an object
  // and so gives no entries.
  ordered_json doc = ordered_json::parse(read_text(path), nullptr, false);
  if (!doc.is_object() || !doc.contains("moved") || !doc["moved"].is_array())
    return ordered_json::array();
  return doc["moved"];
}

// The status is that of a link itself, so a link whose target is gone still occupies its name. A
// path whose status cannot be read counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The name `name` takes in `folder`, given the names already taken there.
std::string free_name(const std::string& folder, const std::string& name,
                      std::set<std::string>& taken) {
  // The number goes before the last extension: when a.jpg is taken, a.1.jpg is tried, then
  // a.2.jpg. A name whose only dot comes first, such as .info, counts as all stem and becomes
  // .info.1.
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string candidate = name;
  for (int n = 1; taken.count(candidate) != 0 || exists(folder + "/" + candidate); ++n)
    candidate = stem + "." + std::to_string(n) + ext;
  // Planned files are not on disk yet, so the set is what keeps two files of the same name in one
  // plan apart.
  taken.insert(candidate);
  return candidate;
}

// Null when the catalogue is switched off; callers must check before using it.
std::unique_ptr<Catalog> open_catalog() {
  if (!catalog_enabled()) return nullptr;
  return std::make_unique<Catalog>(catalog_options().path);
}

// Renames one file aside; whether it is in removed/ afterwards.
bool move_file(const std::string& from, const std::string& to, Gui& gui) {
  // A target already there means an earlier run made this move. Answering true lets finish_moves
  // tell the catalogue even if that run ended between the rename and the update.
  if (exists(to)) return true;
  if (!exists(from)) return false;
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  if (file_calls().rename(from.c_str(), to.c_str()) != 0) {
    gui.error_line(from + ": " +
                   tr("取り除いたファイルの置き場へ移せません: {1}", errno_text(errno)));
    return false;
  }
  return true;
}

}  // namespace

// Nothing is moved here. The result is one flat list, in the order of the removals and of the
// paths within each, and move_aside relies on that order. Both ends of a move are in the
// catalogue's form of a path, not the disk's.
std::vector<Move> planned_moves(const std::string& root_dir, const std::vector<Removal>& removals) {
  const std::string& prefix = settings().local_folder;
  const std::string folder = root_dir + "/removed/" + local_today();
  std::set<std::string> taken;
  std::vector<Move> out;
  for (const Removal& r : removals)
    for (const std::string& path : r.paths) {
      const std::string name = fs::path(path).filename().string();
      out.push_back({path, catalog_path_of(prefix, folder + "/" + free_name(folder, name, taken))});
    }
  return out;
}

// Without a catalogue nothing is known about shared contents, and the removals come back
// unchanged.
std::vector<Removal> without_kept_copies(const std::vector<Removal>& removals, Gui& gui) {
  std::unique_ptr<Catalog> catalog = open_catalog();
  if (!catalog) return removals;
  // Both sets are filled from all removals before any file is judged, so neither a photo that is
  // leaving nor a file that is moving counts as a reason to let another file go or stay.
  std::set<std::string> leaving, moving;
  for (const Removal& r : removals) {
    leaving.insert(r.photo_id);
    moving.insert(r.paths.begin(), r.paths.end());
  }
  // The first photo staying whose bytes only the file at `path` keeps, or "".
  const auto kept_for = [&](const std::string& path) -> std::string {
    const auto known = catalog->file(path);
    if (!known) return "";
    std::vector<std::string> digests = {known->md5};
    // A file can have a second digest, fetched_md5, and a photo matching either one can hold it
    // back.
    if (known->fetched_md5) digests.push_back(*known->fetched_md5);
    for (const std::string& md5 : digests)
      for (const std::string& id : catalog->same_as_photos(md5)) {
        if (leaving.count(id) != 0) continue;
        const std::vector<CatalogFile> holders = catalog->files_with_md5(md5);
        // If photo B stays and shares the bytes of a leaving photo's file, that file may go only
        // when some other file with the digest is not moving too.
        if (std::none_of(holders.begin(), holders.end(),
                         [&](const CatalogFile& f) { return moving.count(f.path) == 0; }))
          return id;
      }
    return "";
  };
  const std::string& prefix = settings().local_folder;
  std::vector<Removal> out;
  for (Removal r : removals) {
    const bool had_files = !r.paths.empty();
    std::vector<std::string> paths;
    for (std::string& path : r.paths) {
      if (const std::string id = kept_for(path); !id.empty()) {
        gui.mes(tr("{1}: 同じ中身の写真 {2} のファイルでもあるので、移さずに残します。",
                   disk_path_of(prefix, path), id),
                1);
        continue;
      }
      paths.push_back(std::move(path));
    }
    // A removal whose files are all held back is dropped, so the manifest gets no entry for it.
    // One that had no files from the start is still passed on.
    if (had_files && paths.empty()) continue;
    r.paths = std::move(paths);
    out.push_back(std::move(r));
  }
  return out;
}

void move_aside(const std::string& root_dir, const std::vector<Removal>& removals, Gui& gui) {
  if (removals.empty()) return;
  const std::string folder = root_dir + "/removed/" + local_today();
  const std::vector<Move> moves = planned_moves(root_dir, removals);
  try {
    // The manifest first: a kill after it leaves the moves for the next run.
    ordered_json entries = manifest_entries(folder + "/" + kManifest);
    // k runs on across the removals to match the flat plan: if the first has two paths it takes
    // moves 0 and 1, and the second starts at 2.
    std::size_t k = 0;
    for (const Removal& r : removals) {
      ordered_json files = ordered_json::array();
      for (std::size_t n = 0; n < r.paths.size(); ++n, ++k)
        files.push_back({{"from", moves[k].from}, {"to", moves[k].to}});
      entries.push_back({{"id", r.photo_id},
                         {"title", r.title},
                         {"why", r.why},
                         {"moved", local_today()},
                         {"files", std::move(files)}});
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw FileError(folder + ": the folder cannot be created: " + ec.message());
    // The day's earlier entries are written back together with the new ones. Invalid UTF-8, in a
    // title for instance, is replaced, since dump would otherwise throw.
    replace_file(
        folder + "/" + kManifest,
        ordered_json{{"moved", entries}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
        0600);
  } catch (...) {
    QB_ERROR_MES(gui);
    // With no manifest written, no file may be moved, as nothing would record where it came from.
    return;
  }
  finish_moves(root_dir, gui);
}

// Goes through every day's folder, not just today's, so moves that failed or were cut short
// earlier are tried again.
void finish_moves(const std::string& root_dir, Gui& gui) {
  const std::string& prefix = settings().local_folder;
  std::error_code ec;
  const std::string removed = root_dir + "/removed";
  if (!fs::is_directory(removed, ec)) return;
  try {
    std::unique_ptr<Catalog> catalog = open_catalog();
    for (const auto& day : fs::directory_iterator(removed, ec)) {
      const ordered_json entries = manifest_entries(day.path().string() + "/" + kManifest);
      std::vector<Move> done;
      for (const auto& entry : entries) {
        if (!entry.is_object() || !entry.contains("files") || !entry["files"].is_array()) continue;
        for (const auto& f : entry["files"]) {
          if (!f.is_object() || !f.contains("from") || !f.contains("to") ||
              !f["from"].is_string() || !f["to"].is_string())
            continue;
          const Move m{f["from"].get<std::string>(), f["to"].get<std::string>()};
          // Only a move into this very folder is made: a manifest edited to
          // name another place moves nothing.
          const std::string to = disk_path_of(prefix, m.to);
          // The paths are compared as spelled, without asking the file system, so both must write
          // the folder the same way.
          if (fs::path(to).parent_path() != day.path()) continue;
          if (move_file(disk_path_of(prefix, m.from), to, gui)) done.push_back(m);
        }
      }
      // The catalogue is told only of files now in the folder, and a day's rows change in one
      // transaction.
      if (catalog && !done.empty())
        catalog->transaction([&] {
          for (const Move& m : done) catalog->moved(m.from, m.to);
        });
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

}  // namespace quillaby
