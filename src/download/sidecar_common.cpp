#include "download/sidecar_common.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "net/part_file.h"

namespace quillaby::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A number given as a number or as its text.
std::optional<double> real_of(const json& photo, const char* name) {
  const auto m = photo.find(name);
  if (m == photo.end()) return std::nullopt;
  if (m->is_number()) return m->get<double>();
  if (!m->is_string()) return std::nullopt;
  return parse_decimal(m->get_ref<const std::string&>());
}

}  // namespace

// A member that may come as text or as a number, as text; nothing for any
// other kind or when absent.
std::optional<std::string> text_of(const json& photo, const char* name) {
  const auto m = photo.find(name);
  if (m == photo.end()) return std::nullopt;
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number()) return m->dump();
  return std::nullopt;
}

// A whole number given as a number or as decimal digits.
std::optional<long long> whole_of(const json& photo, const char* name) {
  const auto m = photo.find(name);
  if (m == photo.end()) return std::nullopt;
  if (m->is_number_integer()) return m->get<long long>();
  if (!m->is_string()) return std::nullopt;
  const std::string& t = m->get_ref<const std::string&>();
  // The service writes a minus sign, never a plus.
  if (!t.empty() && t[0] == '+') return std::nullopt;
  return parse_whole(t);
}

// The description, given as {"_content": text} (or as plain text).
std::optional<std::string> description_of(const json& photo) {
  const auto d = photo.find("description");
  if (d == photo.end()) return std::nullopt;
  if (d->is_string()) return d->get<std::string>();
  if (d->is_object()) return text_of(*d, "_content");
  return std::nullopt;
}

// The words of a space-separated member (tags, machine tags).
std::vector<std::string> words_of(const json& photo, const char* name) {
  std::vector<std::string> out;
  std::istringstream in(text_of(photo, name).value_or(""));
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The id, which names the JSON sidecar, so it must not name a path.
std::string photo_id(const json& photo) {
  const auto id = text_of(photo, "id");
  if (!id || id->empty() || *id == "." || *id == ".." ||
      id->find_first_of("/\\") != std::string::npos)
    throw ParseError("photo id " + (id ? *id : std::string("(none)")) +
                     " cannot name a sidecar file");
  return *id;
}

// Whether the service marks the date taken unknown: it then puts the
// upload time in its place, which no sidecar may pass off as the date taken.
bool taken_unknown(const json& photo) { return whole_of(photo, "datetakenunknown") == 1; }

// "YYYY-MM-DD HH:MM:SS" as the service gives the date taken, as the parts
// of "YYYY-MM-DDTHH:MM:SS"; nothing for any other text, or when the date is
// unknown.
std::optional<std::string> iso_taken(const json& photo) {
  if (taken_unknown(photo)) return std::nullopt;
  const auto t = text_of(photo, "datetaken");
  if (!t || t->size() != 19) return std::nullopt;
  for (std::size_t k = 0; k < 19; ++k) {
    const char want = k == 4 || k == 7 ? '-' : k == 10 ? ' ' : k == 13 || k == 16 ? ':' : '0';
    const char c = (*t)[k];
    if (want == '0' ? (c < '0' || c > '9') : c != want) return std::nullopt;
  }
  std::string out = *t;
  out[10] = 'T';
  return out;
}

// Who may see the photo, from the list's ispublic, isfriend and isfamily;
// nothing when the answer has none of them.
std::optional<std::string> privacy_of(const json& photo) {
  const auto is_public = whole_of(photo, "ispublic");
  const auto friends = whole_of(photo, "isfriend");
  const auto family = whole_of(photo, "isfamily");
  if (!is_public && !friends && !family) return std::nullopt;
  if (is_public == 1) return "public";
  if (friends == 1 && family == 1) return "friends & family";
  if (friends == 1) return "friends";
  if (family == 1) return "family";
  return "private";
}

// The safety_level extra, which counts 0 to 2.
std::optional<std::string> safety_of(const json& photo) {
  const auto level = whole_of(photo, "safety_level");
  if (level == 0) return "safe";
  if (level == 1) return "moderate";
  if (level == 2) return "restricted";
  return std::nullopt;
}

// The service gives 0, 0 for a photo without a place.
std::optional<Geo> geo_of(const json& photo) {
  const auto lat = real_of(photo, "latitude");
  const auto lon = real_of(photo, "longitude");
  if (!lat || !lon || (*lat == 0 && *lon == 0)) return std::nullopt;
  return Geo{*lat, *lon, whole_of(photo, "accuracy")};
}

const Licence* licence_of(const json& photo, const Licences* licences) {
  const auto id = text_of(photo, "license");
  if (!id || !licences) return nullptr;
  const auto it = licences->find(*id);
  return it == licences->end() ? nullptr : &it->second;
}

// Everything before the file name, "/" included ("" for a bare name).
std::string folder_part(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Throws unless a sidecar of the photo whose kept files are `kept` may be
// put at `path`: nothing is there, or a regular file that `earlier` (its
// text) shows to be that sidecar. A file of any other kind, or another name
// that happens to end as a sidecar's does, is never replaced.
void check_sidecar_place(const std::string& path, const std::optional<std::string>& earlier,
                         const std::vector<const SavedFile*>& kept,
                         const std::function<bool(const std::string&)>& is_ours) {
  for (const SavedFile* f : kept)
    if (f->path() == path) throw FileError(path + ": a saved file has this name; no sidecar here");
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!fs::exists(st)) return;
  if (!fs::is_regular_file(st) || !earlier || !is_ours(*earlier))
    throw FileError(path + ": holds something other than this photo's sidecar; left alone");
}

// A whole file through a temporary beside it, so a reader never sees half.
void put_text(const std::string& path, const std::string& text) {
  PartFile file(path);
  file.write(text.data(), text.size());
  file.commit();
}

// The albums a photo's sidecars name: those named before, then each album
// of this walk not among them; a known album takes its title as it is now.
// An album known by its title alone (read from an XMP sidecar) is matched
// by its title.
std::vector<AlbumRef> merged_albums(std::vector<AlbumRef> known,
                                    const std::vector<AlbumRef>& found) {
  for (const AlbumRef& a : found) {
    bool listed = false;
    for (AlbumRef& k : known)
      if (k.id.empty() ? k.title == a.title : k.id == a.id) {
        k = a;
        listed = true;
      }
    if (!listed) known.push_back(a);
  }
  return known;
}

// The albums an earlier JSON sidecar lists.
std::vector<AlbumRef> albums_of_sidecar(const json& earlier) {
  std::vector<AlbumRef> out;
  if (!earlier.is_object() || !earlier.contains("albums") || !earlier["albums"].is_array())
    return out;
  for (const json& a : earlier["albums"])
    if (a.is_object() && a.contains("id") && a["id"].is_string())
      out.push_back({a["id"].get<std::string>(), a.contains("title") && a["title"].is_string()
                                                     ? a["title"].get<std::string>()
                                                     : ""});
  return out;
}

std::string sidecar_text(const ordered_json& doc) {
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// What the JSON sidecar at `path` said before, or null.
json earlier_sidecar(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  json doc = json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : json(nullptr);
}

}  // namespace quillaby::sidecar
