/*
 * Turns a backup folder on disk into one Backup value, for the browsable copy to work from. Each
 * folder listing goes through sorted_entries and each JSON file through read_json, so missing
 * subfolders and unreadable files become empty lists or skipped entries rather than exceptions.
 * read_backup drives it all: sidecars become photos first, then both lists are sorted and their
 * file pointers set, then the account's name is drawn from the photos, and last come albums and
 * the collection tree. Albums refer to photos by id alone and are not checked against the photos
 * read.
 */
#include "site/backup.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"

namespace quillaby::site {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Collections nest; a loop of links or a very deep tree stops here.
constexpr int kMaxCollectionDepth = 32;

std::string text_member(const json& j, const char* name) {
  const auto m = j.is_object() ? j.find(name) : j.end();
  return m != j.end() && m->is_string() ? m->get<std::string>() : std::string();
}

// A file that cannot be opened, does not parse or holds something other than an object all give
// nothing. Callers can therefore look up members without checking the type first.
std::optional<json> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The gate for photo_of, which reads "id" and "files" unchecked. Each contains() must precede its
// lookup, since operator[] on a const object is undefined for a missing key.
bool is_sidecar(const json& doc) {
  return doc.contains("id") && doc["id"].is_string() && doc.contains("files") &&
         doc["files"].is_array();
}

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds.
std::optional<long long> utc_seconds(const std::string& iso) {
  // The exact length makes the fixed offsets below valid; a time with fractions or a numeric zone
  // offset is refused.
  if (iso.size() != 20 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso.back() != 'Z')
    return std::nullopt;
  std::tm tm{};
  // A part that is not digits becomes -1, which lands below the limit tested for its field, so one
  // check after the assignments covers them all.
  const auto part = [&](std::size_t at, std::size_t n) {
    return parse_digits(iso.substr(at, n)).value_or(-1);
  };
  tm.tm_year = static_cast<int>(part(0, 4)) - 1900;
  tm.tm_mon = static_cast<int>(part(5, 2)) - 1;
  tm.tm_mday = static_cast<int>(part(8, 2));
  tm.tm_hour = static_cast<int>(part(11, 2));
  tm.tm_min = static_cast<int>(part(14, 2));
  tm.tm_sec = static_cast<int>(part(17, 2));
  if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0)
    return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return static_cast<long long>(::timegm(&tm));
}

std::string extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : lower_ascii(name.substr(dot + 1));
}

bool video_name(const std::string& name) {
  static const char* const kVideo[] = {"mp4",  "m4v", "mov", "webm", "avi", "mpg",
                                       "mpeg", "3gp", "mkv", "ogv",  "wmv"};
  const std::string e = extension(name);
  return std::any_of(std::begin(kVideo), std::end(kVideo), [&](const char* v) { return e == v; });
}

bool image_name(const std::string& name) {
  static const char* const kImage[] = {"jpg", "jpeg", "png", "gif", "webp", "tif", "tiff", "heic"};
  const std::string e = extension(name);
  return std::any_of(std::begin(kImage), std::end(kImage), [&](const char* v) { return e == v; });
}

// A file name of the sidecar's list, when it names a file of its folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Needs a doc that passed is_sidecar. The image and movie pointers stay null here; point_at_files
// sets them later.
Photo photo_of(json doc, const std::string& folder_prefix, bool favourite) {
  Photo p;
  p.id = doc["id"].get<std::string>();
  p.favourite = favourite;
  p.title = text_member(doc, "title");
  if (doc.contains("tags") && doc["tags"].is_array())
    for (const json& t : doc["tags"])
      if (t.is_string() && !t.get<std::string>().empty()) p.tags.push_back(t.get<std::string>());
  p.uploaded = utc_seconds(text_member(doc, "date_uploaded"));
  p.video = text_member(doc, "media") == "video";
  for (const json& f : doc["files"]) {
    const std::string name = text_member(f, "name");
    // An entry that is not an object yields an empty name and is dropped here too, so the lookups
    // in f below only meet objects.
    if (!plain_name(name)) continue;
    SavedRef r;
    r.label = text_member(f, "label");
    r.path = folder_prefix + name;
    r.bytes =
        f.contains("bytes") && f["bytes"].is_number_integer() ? f["bytes"].get<long long>() : 0;
    r.video = video_name(name);
    r.image = !r.video && image_name(name);
    p.files.push_back(std::move(r));
  }
  // Moved last, because everything above still reads from doc.
  p.sidecar = std::move(doc);
  return p;
}

// The pointers into `files` once the vector is in place.
void point_at_files(Photo& p) {
  // These point into p.files' own storage: changing that vector, or copying the Photo, calls for
  // setting them again.
  p.image = nullptr;
  p.movie = nullptr;
  for (const SavedRef& f : p.files) {
    // The null test lets a file of unknown size (0 bytes) be chosen, and the strict comparison
    // keeps the first of equals: of images with 200, 900 and 900 bytes, the second wins.
    if (f.image && (!p.image || f.bytes > p.image->bytes)) p.image = &f;
    if (f.video && (!p.movie || f.bytes > p.movie->bytes)) p.movie = &f;
  }
}

// Directory iteration has no defined order, so sorting makes results repeatable. A folder that
// cannot be opened gives an empty list.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

void read_sidecars(const fs::path& dir, const std::string& prefix, bool favourite,
                   std::vector<Photo>& out, std::vector<std::string>& problems) {
  for (const fs::path& path : sorted_entries(dir)) {
    if (path.extension() != ".json") continue;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const auto doc = read_json(path);
    if (!doc) {
      // These two names may sit among the sidecars without being photos, so a broken one is not
      // reported as a problem.
      if (path.filename() != "album.json" && path.filename() != "backup-report.json")
        problems.push_back(path.string() + ": not a JSON object");
      continue;
    }
    if (!is_sidecar(*doc)) continue;
    const std::string& id = (*doc)["id"].get_ref<const std::string&>();
    // The sidecar is named by its photo; another name is someone else's file.
    if (path.stem().string() != id) continue;
    out.push_back(photo_of(*doc, prefix, favourite));
  }
}

// A collection whose file cannot be read comes back with only its kind set; for a nested one, the
// caller fills id and title from the parent's entry.
CollectionItem read_collection(const fs::path& dir, int depth) {
  CollectionItem c;
  c.kind = "collection";
  const auto doc = read_json(dir / "collection.json");
  if (!doc) return c;
  c.id = text_member(*doc, "id");
  c.title = text_member(*doc, "title");
  c.description = text_member(*doc, "description");
  if (!doc->contains("children") || !(*doc)["children"].is_array()) return c;
  for (const json& child : (*doc)["children"]) {
    const std::string kind = text_member(child, "kind");
    if (kind == "album") {
      // Positional, so it must follow CollectionItem's member order, where children come before
      // description.
      c.children.push_back(
          {"album", text_member(child, "id"), text_member(child, "title"), {}, ""});
    } else if (kind == "collection" && depth < kMaxCollectionDepth) {
      const std::string folder = text_member(child, "folder");
      // An empty name would lead back to this same folder and read it again until the depth limit.
      // Any name containing ".." is dropped, even "a..b".
      if (folder.empty() || folder.find("..") != std::string::npos) continue;
      CollectionItem sub = read_collection(dir / folder, depth + 1);
      if (sub.id.empty()) sub.id = text_member(child, "id");
      if (sub.title.empty()) sub.title = text_member(child, "title");
      c.children.push_back(std::move(sub));
    }
  }
  return c;
}

}  // namespace

bool Photo::is_public() const {
  return sidecar.contains("privacy") && sidecar["privacy"] == "public";
}

bool holds_sidecars(const std::string& folder) {
  for (const fs::path& path : sorted_entries(folder)) {
    if (path.extension() != ".json") continue;
    const auto doc = read_json(path);
    if (doc && is_sidecar(*doc)) return true;
  }
  return false;
}

Backup read_backup(const std::string& folder) {
  const fs::path root(folder);
  std::error_code ec;
  // With the error code, a missing path gives false instead of a filesystem exception, so the
  // caller gets FileError.
  if (!fs::is_directory(root, ec)) throw FileError(folder + ": not a folder");
  Backup b;
  b.folder = folder;
  read_sidecars(root, "", false, b.photos, b.problems);
  read_sidecars(root / "favorites", "favorites/", true, b.favourites, b.problems);
  for (auto* list : {&b.photos, &b.favourites}) {
    // Newest upload first; ties (and photos without a date, last) by id.
    std::sort(list->begin(), list->end(), [](const Photo& x, const Photo& y) {
      // -1 puts undated photos after any dated 1970 or later.
      const long long ux = x.uploaded.value_or(-1), uy = y.uploaded.value_or(-1);
      if (ux != uy) return ux > uy;
      // Ids compare as text, descending, so "99" comes before "100".
      return x.id > y.id;
    });
    // Done after sorting, when each Photo has its final place.
    for (Photo& p : *list) point_at_files(p);
  }

  // The account's name: its photos' owner, else the folder's own name.
  std::map<std::string, long long> owners;
  for (const Photo& p : b.photos)
    if (p.sidecar.contains("owner")) {
      const std::string name = text_member(p.sidecar["owner"], "name");
      if (!name.empty()) ++owners[name];
    }
  // Only the stream's photos were counted, not favourites. The map is ordered by name and
  // max_element returns the first maximum, so with "ana" and "bo" at 3 each, "ana" is taken.
  const auto most =
      std::max_element(owners.begin(), owners.end(),
                       [](const auto& x, const auto& y) { return x.second < y.second; });
  if (most != owners.end()) {
    b.name = most->first;
  } else {
    // A path such as "backup/" or "." normalises to one ending in a separator, which has no file
    // name; its parent path then supplies the folder's name.
    const fs::path normal = fs::absolute(root).lexically_normal();
    b.name = (normal.has_filename() ? normal : normal.parent_path()).filename().string();
  }

  for (const fs::path& dir : sorted_entries(root / "albums")) {
    const auto doc = read_json(dir / "album.json");
    if (!doc) continue;
    Album a;
    a.id = text_member(*doc, "id");
    a.title = text_member(*doc, "title");
    a.description = text_member(*doc, "description");
    if (a.id.empty()) continue;
    if (doc->contains("photos") && (*doc)["photos"].is_array())
      for (const json& id : (*doc)["photos"])
        if (id.is_string()) a.photos.push_back(id.get<std::string>());
    b.albums.push_back(std::move(a));
  }
  for (const fs::path& dir : sorted_entries(root / "collections")) {
    // Without this test, a folder lacking collection.json would be listed as a collection with no
    // id or title.
    if (!fs::is_regular_file(dir / "collection.json", ec)) continue;
    b.collections.push_back(read_collection(dir, 0));
  }
  return b;
}

}  // namespace quillaby::site
