#include "search/account_tidy.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "catalog/catalog.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/md5.h"
#include "core/settings.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Whether the album's entry `entry` is a link to the photostream's `file`.
bool links_to(const std::string& entry, const std::string& file) {
  struct stat e {
  }, f{};
  if (::lstat(entry.c_str(), &e) != 0 || ::stat(file.c_str(), &f) != 0) return false;
  if (S_ISLNK(e.st_mode)) {
    struct stat target {};
    return ::stat(entry.c_str(), &target) == 0 && target.st_dev == f.st_dev &&
           target.st_ino == f.st_ino;
  }
  return S_ISREG(e.st_mode) && e.st_dev == f.st_dev && e.st_ino == f.st_ino;
}

// Whether the album's entry `entry` is a link to a file the catalogue keeps
// with the same content. Only an entry that has another name (a symbolic
// link, or a file of more than one link) is read for its digest.
bool links_to_kept_copy(const std::string& entry) {
  struct stat e {
  }, target{};
  if (::lstat(entry.c_str(), &e) != 0 || ::stat(entry.c_str(), &target) != 0) return false;
  if (!S_ISREG(target.st_mode) || (S_ISREG(e.st_mode) && e.st_nlink < 2)) return false;
  for (const std::string& kept : kept_files_with(md5_of_file(entry)))
    if (links_to(entry, kept)) return true;
  return false;
}

// album.json's id, or "".
std::string album_id_in(const std::string& folder) {
  std::ifstream in(folder + "/album.json", std::ios::binary);
  if (!in) return "";
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const json doc = json::parse(text, nullptr, false);
  return doc.is_object() && doc.contains("id") && doc["id"].is_string()
             ? doc["id"].get<std::string>()
             : "";
}

}  // namespace

namespace {

// Whether the catalogue path `path` names a file directly in the folder
// whose catalogue path is `folder` (ending in "/").
bool directly_in(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         path.find('/', folder.size()) == std::string::npos;
}

}  // namespace

std::vector<CatalogFile> photostream_rows(const std::string& root_dir) {
  std::vector<CatalogFile> out;
  if (!catalog_enabled()) return out;
  const std::string stream = catalog_path_of(settings().local_folder, root_dir + "/");
  Catalog(catalog_options().path).each_file([&](const CatalogFile& f) {
    if (!f.gone && directly_in(f.path, stream)) out.push_back(f);
  });
  return out;
}

std::vector<CatalogFile> photostream_duplicates(const std::string& root_dir) {
  std::vector<CatalogFile> out;
  if (!catalog_enabled()) return out;
  const std::string stream = catalog_path_of(settings().local_folder, root_dir + "/");
  Catalog(catalog_options().path).each_same_as([&](const CatalogFile& f) {
    if (directly_in(f.path, stream)) out.push_back(f);
  });
  return out;
}

std::vector<std::string> kept_files_with(const std::string& md5) {
  if (!catalog_enabled() || md5.empty()) return {};
  Catalog catalog(catalog_options().path);
  return kept_files_with(catalog, md5);
}

std::vector<std::string> kept_files_with(Catalog& catalog, const std::string& md5) {
  std::vector<std::string> out;
  if (md5.empty()) return out;
  const std::string& prefix = settings().local_folder;
  for (const CatalogFile& f : catalog.files_with_md5(md5)) {
    const std::string path = disk_path_of(prefix, f.path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == f.bytes)
      out.push_back(path);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> stream_files(const std::string& root_dir,
                                                             const std::vector<Removal>& replaced) {
  std::set<std::string> old;
  for (const Removal& r : replaced) old.insert(r.paths.begin(), r.paths.end());
  std::map<std::string, std::vector<std::string>> out;
  for (const CatalogFile& f : photostream_rows(root_dir))
    if (old.count(f.path) == 0) out[f.photo_id].push_back(name_of(f.path));
  return out;
}

void drop_old_entries(const std::string& album_dir, const std::string& root_dir,
                      const std::set<std::string>& keep, Gui& gui) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(album_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "album.json" || keep.count(name) != 0) continue;
    try {
      if (!links_to(entry.path().string(), root_dir + "/" + name) &&
          !links_to_kept_copy(entry.path().string()))
        continue;
    } catch (...) {
      // Not known to be a link: left, as anything else is.
      QB_ERROR_MES(gui);
      continue;
    }
    std::error_code rm;
    if (fs::remove(entry.path(), rm)) {
      gui.mes(tr("{1}: アルバムから外れた写真なので、アルバムの項目を消しました。",
                 entry.path().string()),
              1);
    } else if (rm) {
      gui.error_line(entry.path().string() + ": cannot delete: " + rm.message());
    }
  }
}

void follow_renamed_albums(const std::string& root_dir,
                           const std::vector<std::pair<std::string, std::string>>& albums,
                           Gui& gui) {
  const std::string folder = root_dir + "/albums";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::map<std::string, std::string> by_id;  // album id -> folder it has now
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_directory(ec)) continue;
    const std::string id = album_id_in(entry.path().string());
    if (!id.empty()) by_id.emplace(id, entry.path().filename().string());
  }
  for (const auto& [id, wanted] : albums) {
    const auto had = by_id.find(id);
    if (had == by_id.end() || had->second == wanted) continue;
    const std::string from = folder + "/" + had->second, to = folder + "/" + wanted;
    std::error_code exists;
    if (fs::symlink_status(to, exists).type() != fs::file_type::not_found) continue;
    std::error_code mv;
    fs::rename(from, to, mv);
    if (mv) {
      gui.error_line(from + ": cannot be renamed to " + to + ": " + mv.message());
    } else {
      gui.mes(tr("アルバムのフォルダ「{1}」を「{2}」に変えました。", had->second, wanted), 1);
    }
  }
}

std::vector<Removal> replaced_files(const std::string& root_dir, const CurrentFiles& current) {
  const std::vector<CatalogFile> rows = photostream_rows(root_dir);
  // The sizes each photo has now.
  std::set<std::pair<std::string, std::string>> sizes_now;
  for (const CatalogFile& f : rows)
    if (const auto c = current.find(f.photo_id); c != current.end() && c->second.count(f.path))
      sizes_now.insert({f.photo_id, f.label});
  // A photo this run did not list may still have been replaced since an
  // earlier run saved its new file and stopped before moving the old one:
  // of its files of one size, the one saved for its latest change is its
  // file now, when that one is there and no other was saved for the same.
  std::map<std::pair<std::string, std::string>, std::vector<const CatalogFile*>> unlisted;
  for (const CatalogFile& f : rows)
    if (current.count(f.photo_id) == 0) unlisted[{f.photo_id, f.label}].push_back(&f);
  const auto age = [](const CatalogFile* f) {
    return std::pair(f->last_update.value_or(0), f->saved);
  };
  std::set<std::string> older_copies;
  for (auto& [size, files] : unlisted) {
    if (files.size() < 2) continue;
    std::sort(files.begin(), files.end(),
              [&](const CatalogFile* x, const CatalogFile* y) { return age(x) > age(y); });
    std::error_code ec;
    if (age(files[0]) == age(files[1]) ||
        !fs::is_regular_file(disk_path_of(settings().local_folder, files[0]->path), ec))
      continue;
    for (std::size_t k = 1; k < files.size(); ++k) older_copies.insert(files[k]->path);
  }
  std::map<std::string, Removal> by_photo;
  for (const CatalogFile& f : rows) {
    const auto c = current.find(f.photo_id);
    const bool replaced =
        c == current.end() ? older_copies.count(f.path) != 0
                           : c->second.count(f.path) == 0 && sizes_now.count({f.photo_id, f.label});
    if (!replaced) continue;
    Removal& r = by_photo[f.photo_id];
    r.photo_id = f.photo_id;
    r.why = "replaced";
    r.paths.push_back(f.path);
  }
  std::vector<Removal> out;
  for (auto& [id, r] : by_photo) out.push_back(std::move(r));
  return out;
}

}  // namespace quillaby
