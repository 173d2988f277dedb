#include "download/sidecar.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "core/gui.h"
#include "core/md5.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/part_file.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A member that may come as text or as a number, as text; nothing for any
// other kind or when absent.
std::optional<std::string> text_of(const json& photo, const char* name) {
  const auto m = photo.find(name);
  if (m == photo.end()) return std::nullopt;
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number()) return m->dump();
  return std::nullopt;
}

ordered_json text_or_null(const json& photo, const char* name) {
  const auto t = text_of(photo, name);
  return t ? ordered_json(*t) : ordered_json(nullptr);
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

ordered_json whole_or_null(const json& photo, const char* name) {
  const auto v = whole_of(photo, name);
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A number given as a number or as its text.
std::optional<double> real_of(const json& photo, const char* name) {
  const auto m = photo.find(name);
  if (m == photo.end()) return std::nullopt;
  if (m->is_number()) return m->get<double>();
  if (!m->is_string()) return std::nullopt;
  return parse_decimal(m->get_ref<const std::string&>());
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

// Unix seconds as ISO 8601 UTC.
ordered_json utc_of(const json& photo, const char* name) {
  const auto secs = whole_of(photo, name);
  if (!secs) return nullptr;
  const auto text = utc_text(*secs);
  return text ? ordered_json(*text) : ordered_json(nullptr);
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

ordered_json or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

struct Geo {
  double latitude, longitude;
  std::optional<long long> accuracy;
};

// The service gives 0, 0 for a photo without a place.
std::optional<Geo> geo_of(const json& photo) {
  const auto lat = real_of(photo, "latitude");
  const auto lon = real_of(photo, "longitude");
  if (!lat || !lon || (*lat == 0 && *lon == 0)) return std::nullopt;
  return Geo{*lat, *lon, whole_of(photo, "accuracy")};
}

std::optional<std::string> path_alias(const json& photo) {
  auto alias = text_of(photo, "pathalias");
  if (alias && alias->empty()) alias.reset();
  return alias;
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

// The start of every XMP sidecar we write; a photo the answer tells
// nothing of has nothing after it.
constexpr std::string_view kXmpDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

bool is_our_xmp(std::string_view text) {
  return text.starts_with(kXmpDeclaration) &&
         (text.size() == kXmpDeclaration.size() ||
          text.substr(kXmpDeclaration.size()).starts_with("<x:xmpmeta "));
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

// The date taken as XMP dates read it, cut to what its granularity knows:
// 4 the month, 6 the year, 8 about the year.
std::string xmp_date(const std::string& iso, std::optional<long long> granularity) {
  if (granularity == 4) return iso.substr(0, 7);
  if (granularity == 6 || granularity == 8) return iso.substr(0, 4);
  return iso;
}

// `text` with every character XML may not hold, every noncharacter and every
// byte that is not UTF-8 written as U+FFFD: one such title would otherwise
// make the whole file unreadable to an XML parser.
std::string xml_text(const std::string& text) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    const int len = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
    static constexpr char32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    int k = 1;
    for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    const bool whole = len > 0 && k == len && cp >= kLowest[len] && cp <= 0x10FFFF;
    const bool allowed = whole && (cp >= 0x20 || cp == 0x09 || cp == 0x0A || cp == 0x0D) &&
                         !(cp >= 0xD800 && cp <= 0xDFFF) && !(cp >= 0xFDD0 && cp <= 0xFDEF) &&
                         (cp & 0xFFFE) != 0xFFFE;
    if (allowed) {
      out.append(text, i, static_cast<std::size_t>(len));
    } else {
      out += kReplacement;
    }
    i += whole ? static_cast<std::size_t>(len) : static_cast<std::size_t>(std::max(k, 1));
  }
  return out;
}

void add_text(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  // Set directly rather than read(), which would take a leading "type=" as
  // an attribute.
  Exiv2::XmpTextValue v;
  v.value_ = xml_text(text);
  xmp.add(Exiv2::XmpKey(key), &v);
}

void add_lang_alt(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  Exiv2::LangAltValue v;
  v.value_["x-default"] = xml_text(text);
  xmp.add(Exiv2::XmpKey(key), &v);
}

void add_array(Exiv2::XmpData& xmp, const char* key, Exiv2::TypeId type,
               const std::vector<std::string>& items) {
  Exiv2::XmpArrayValue v(type);
  for (const std::string& item : items) v.read(xml_text(item));
  xmp.add(Exiv2::XmpKey(key), &v);
}

// Quillaby's own XMP namespace, for what no common schema has a field for
// (who may see the photo, its safety level). The README documents it.
const char* const kXmpNamespace = "https://quillaby.org/ns/xmp/1.0/";
const char* const kXmpPrefix = "quillaby";
// The root of the album tags: photo libraries show "Albums" with the
// photo's albums beneath it.
const std::string kAlbumsTag = "Albums";

// The toolkit's own set-up is not safe to race; done once.
void start_xmp_toolkit() {
  static std::once_flag toolkit;
  std::call_once(toolkit, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::XmpProperties::registerNs(kXmpNamespace, kXmpPrefix);
  });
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

// The album titles an earlier XMP sidecar names under kAlbumsTag; nothing
// when it cannot be read.
std::vector<AlbumRef> albums_of_xmp(const std::optional<std::string>& text) {
  std::vector<AlbumRef> out;
  if (!text) return out;
  try {
    Exiv2::XmpData xmp;
    if (Exiv2::XmpParser::decode(xmp, *text) != 0) return out;
    const auto subjects = xmp.findKey(Exiv2::XmpKey("Xmp.lr.hierarchicalSubject"));
    if (subjects == xmp.end()) return out;
    const std::string head = kAlbumsTag + "|";
    for (long k = 0; k < subjects->count(); ++k) {
      const std::string tag = subjects->toString(k);
      if (tag.rfind(head, 0) == 0) out.push_back({"", tag.substr(head.size())});
    }
  } catch (const Exiv2::AnyError&) {
    out.clear();
  }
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

// The MD5 of a kept file for the JSON sidecar. A file fetched now has the
// digest its save step left (down_main). A file that was there before keeps
// the digest the earlier sidecar gave it while it has the same size and has
// not changed since; otherwise it is read.
std::string md5_for(const SavedFile& f, unsigned long long bytes, const json& earlier,
                    const std::optional<fs::file_time_type>& earlier_time) {
  if (!f.result.md5.empty()) return f.result.md5;
  std::error_code ec;
  const auto changed = fs::last_write_time(f.path(), ec);
  if (!f.result.fetched && earlier_time && !ec && changed <= *earlier_time &&
      earlier.contains("files") && earlier["files"].is_array()) {
    const std::string name = f.path().substr(folder_part(f.path()).size());
    for (const json& e : earlier["files"]) {
      if (!e.is_object()) continue;
      const auto md5 = text_of(e, "md5");
      if (text_of(e, "name") == name && whole_of(e, "bytes") == static_cast<long long>(bytes) &&
          md5 && md5->size() == 32)
        return *md5;
    }
  }
  return md5_of_file(f.path());
}

// The social parts the earlier sidecar's text has, kept, in the order they
// were written, under a sidecar written anew.
void keep_social_parts(const std::optional<std::string>& old_text, ordered_json& j) {
  if (!old_text) return;
  const ordered_json earlier = ordered_json::parse(*old_text, nullptr, false);
  if (!earlier.is_object()) return;
  for (const char* key : kSocialKeys)
    if (const auto it = earlier.find(key); it != earlier.end()) j[key] = *it;
}

void write_json_sidecar(const json& photo, const std::vector<const SavedFile*>& kept,
                        const SidecarContext& context) {
  const std::string id = photo_id(photo);
  const std::string path = folder_part(kept.front()->path()) + id + ".json";
  const auto old_text = read_whole(path);
  const json earlier = earlier_sidecar(old_text);
  check_sidecar_place(path, old_text, kept, [&](const std::string&) {
    return earlier.is_object() && earlier.contains("id") && earlier["id"] == id;
  });
  std::optional<fs::file_time_type> earlier_time;
  if (old_text) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (!ec) earlier_time = t;
  }

  std::vector<SidecarFile> files;
  for (const SavedFile* f : kept) {
    const std::string& p = f->path();
    std::error_code ec;
    const auto bytes = fs::file_size(p, ec);
    if (ec) throw FileError(p + ": cannot read its size: " + ec.message());
    files.push_back({f->file.label, p.substr(folder_part(p).size()), bytes,
                     md5_for(*f, bytes, earlier, earlier_time)});
  }

  const SidecarContext with_earlier{context.licences,
                                    merged_albums(albums_of_sidecar(earlier), context.albums)};

  ordered_json doc = json_sidecar(photo, with_earlier, files);
  keep_social_parts(old_text, doc);
  const std::string text = sidecar_text(doc);
  if (text != old_text) put_text(path, text);
}

// The albums the XMP sidecars name: the JSON sidecar's list where there is
// one (it knows the albums by id), else what the first file's XMP sidecar
// named, with this walk's albums added. A walk that does not know of an
// album (the photostream's) thus keeps what an album's walk wrote.
std::vector<AlbumRef> sidecar_albums(const json& photo, const std::vector<const SavedFile*>& kept,
                                     const SidecarContext& context) {
  start_xmp_toolkit();
  const std::string folder = folder_part(kept.front()->path());
  const auto json_text = read_whole(folder + photo_id(photo) + ".json");
  std::vector<AlbumRef> known = json_text
                                    ? albums_of_sidecar(earlier_sidecar(json_text))
                                    : albums_of_xmp(read_whole(kept.front()->path() + ".xmp"));
  return merged_albums(std::move(known), context.albums);
}

}  // namespace

std::optional<std::string> utc_text(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[32];
  if (!::gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> json_sidecar_path(const json& photo,
                                             const std::vector<SavedFile>& files) {
  if (!settings().metadata_json || !photo.is_object()) return std::nullopt;
  for (const SavedFile& f : files)
    if (f.result.kept) return folder_part(f.path()) + photo_id(photo) + ".json";
  return std::nullopt;
}

void merge_social_parts(const std::string& path, const ordered_json& parts, bool taken_unknown) {
  const auto old_text = read_whole(path);
  if (!old_text) throw FileError(path + ": no sidecar to add to");
  ordered_json doc = ordered_json::parse(*old_text, nullptr, false);
  if (!doc.is_object()) throw FileError(path + ": not a JSON sidecar");
  ordered_json social = ordered_json::object();
  for (const char* key : kSocialKeys) {
    if (parts.contains(key)) {
      social[key] = parts[key];
    } else if (doc.contains(key)) {
      social[key] = doc[key];
    }
    doc.erase(key);
  }
  if (taken_unknown) {
    doc["date_taken"] = nullptr;
    if (!doc.contains("date_taken_unknown")) {
      // In its place, right after the granularity.
      ordered_json placed = ordered_json::object();
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        placed[it.key()] = it.value();
        if (it.key() == "date_taken_granularity") placed["date_taken_unknown"] = true;
      }
      doc = std::move(placed);
    }
    doc["date_taken_unknown"] = true;
  }
  for (auto it = social.begin(); it != social.end(); ++it) doc[it.key()] = it.value();
  const std::string text = sidecar_text(doc);
  if (text != *old_text) put_text(path, text);
}

Licences read_licences(const json& answer) {
  const auto set = answer.is_object() ? answer.find("licenses") : answer.end();
  if (!answer.is_object() || set == answer.end() || !set->is_object() ||
      !set->contains("license") || !(*set)["license"].is_array())
    throw ParseError("photo service answer: no licenses.license array");
  Licences out;
  for (const json& l : (*set)["license"]) {
    if (!l.is_object()) continue;
    const auto id = text_of(l, "id");
    if (!id) continue;
    out[*id] = {text_of(l, "name").value_or(""), text_of(l, "url").value_or("")};
  }
  return out;
}

ordered_json json_sidecar(const json& photo, const SidecarContext& context,
                          const std::vector<SidecarFile>& files) {
  const std::string id = photo_id(photo);
  ordered_json j;
  j["id"] = id;
  j["title"] = text_or_null(photo, "title");
  const auto description = description_of(photo);
  j["description"] = description ? ordered_json(*description) : ordered_json(nullptr);
  j["media"] = text_or_null(photo, "media");
  j["tags"] = words_of(photo, "tags");
  j["machine_tags"] = words_of(photo, "machine_tags");
  const auto taken = iso_taken(photo);
  j["date_taken"] = taken ? ordered_json(*taken) : ordered_json(nullptr);
  j["date_taken_granularity"] = whole_or_null(photo, "datetakengranularity");
  j["date_taken_unknown"] = taken_unknown(photo);
  j["date_uploaded"] = utc_of(photo, "dateupload");
  j["last_update"] = utc_of(photo, "lastupdate");

  const auto owner = text_of(photo, "owner");
  const auto alias = path_alias(photo);
  j["owner"] = {{"id", text_or_null(photo, "owner")},
                {"name", text_or_null(photo, "ownername")},
                {"path_alias", alias ? ordered_json(*alias) : ordered_json(nullptr)}};

  if (const auto licence = text_of(photo, "license")) {
    const Licence* known = licence_of(photo, context.licences);
    j["license"] = {{"id", *licence},
                    {"name", known ? ordered_json(known->name) : ordered_json(nullptr)},
                    {"url", known ? ordered_json(known->url) : ordered_json(nullptr)}};
  } else {
    j["license"] = nullptr;
  }

  if (const auto geo = geo_of(photo)) {
    j["geo"] = {{"latitude", geo->latitude},
                {"longitude", geo->longitude},
                {"accuracy", geo->accuracy ? ordered_json(*geo->accuracy) : ordered_json(nullptr)}};
  }
  j["views"] = whole_or_null(photo, "views");
  j["privacy"] = or_null(privacy_of(photo));
  j["safety"] = or_null(safety_of(photo));
  const auto page_owner = alias ? alias : owner;
  j["page"] = page_owner
                  ? ordered_json(settings().web_base + "/photos/" + *page_owner + "/" + id + "/")
                  : ordered_json(nullptr);
  if (photo.contains("originalformat") || photo.contains("o_width") || photo.contains("o_height")) {
    j["original"] = {{"format", text_or_null(photo, "originalformat")},
                     {"width", whole_or_null(photo, "o_width")},
                     {"height", whole_or_null(photo, "o_height")}};
  }

  j["albums"] = ordered_json::array();
  for (const AlbumRef& a : context.albums)
    j["albums"].push_back({{"id", a.id}, {"title", a.title}});
  j["files"] = ordered_json::array();
  for (const SidecarFile& f : files)
    j["files"].push_back(
        {{"label", f.label}, {"name", f.name}, {"bytes", f.bytes}, {"md5", f.md5}});
  return j;
}

std::string xmp_gps_coordinate(double degrees, const char* hemispheres) {
  const char hemisphere = degrees < 0 ? hemispheres[1] : hemispheres[0];
  // Whole millionths of a minute, so rounding never gives 60 minutes.
  const long long millionths = std::llround(std::fabs(degrees) * 60e6);
  const long long whole_degrees = millionths / 60000000;
  const long long minute_part = millionths % 60000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld,%lld.%06lld", whole_degrees, minute_part / 1000000,
                minute_part % 1000000);
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out + hemisphere;
}

std::string xmp_sidecar(const json& photo, const Licences* licences,
                        const std::vector<AlbumRef>& albums) {
  start_xmp_toolkit();
  try {
    Exiv2::XmpData xmp;
    if (const auto title = text_of(photo, "title"); title && !title->empty())
      add_lang_alt(xmp, "Xmp.dc.title", *title);
    if (const auto d = description_of(photo); d && !d->empty())
      add_lang_alt(xmp, "Xmp.dc.description", *d);
    if (const auto tags = words_of(photo, "tags"); !tags.empty())
      add_array(xmp, "Xmp.dc.subject", Exiv2::xmpBag, tags);
    if (const auto owner = text_of(photo, "ownername"); owner && !owner->empty())
      add_array(xmp, "Xmp.dc.creator", Exiv2::xmpSeq, {*owner});
    if (const Licence* l = licence_of(photo, licences)) {
      if (!l->name.empty()) add_lang_alt(xmp, "Xmp.dc.rights", l->name);
      if (!l->url.empty()) add_text(xmp, "Xmp.xmpRights.WebStatement", l->url);
    }
    if (const auto taken = iso_taken(photo)) {
      const std::string date = xmp_date(*taken, whole_of(photo, "datetakengranularity"));
      add_text(xmp, "Xmp.photoshop.DateCreated", date);
      add_text(xmp, "Xmp.xmp.CreateDate", date);
    }
    if (const auto geo = geo_of(photo)) {
      add_text(xmp, "Xmp.exif.GPSLatitude", xmp_gps_coordinate(geo->latitude, "NS"));
      add_text(xmp, "Xmp.exif.GPSLongitude", xmp_gps_coordinate(geo->longitude, "EW"));
    }
    if (!albums.empty()) {
      // Lightroom's hierarchy is written with "|", digiKam's with "/".
      std::vector<std::string> lightroom, digikam;
      for (const AlbumRef& a : albums) {
        const std::string& name = a.title.empty() ? a.id : a.title;
        lightroom.push_back(kAlbumsTag + "|" + name);
        digikam.push_back(kAlbumsTag + "/" + name);
      }
      add_array(xmp, "Xmp.lr.hierarchicalSubject", Exiv2::xmpBag, lightroom);
      add_array(xmp, "Xmp.digiKam.TagsList", Exiv2::xmpSeq, digikam);
    }
    if (const auto privacy = privacy_of(photo)) add_text(xmp, "Xmp.quillaby.Privacy", *privacy);
    if (const auto safety = safety_of(photo)) add_text(xmp, "Xmp.quillaby.Safety", *safety);
    std::string packet;
    if (Exiv2::XmpParser::encode(
            packet, xmp,
            Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat) != 0)
      throw Error("photo " + text_of(photo, "id").value_or("?") + ": XMP cannot be encoded");
    if (!packet.empty() && packet.back() != '\n') packet += '\n';
    return std::string(kXmpDeclaration) + packet;
  } catch (const Exiv2::AnyError& e) {
    throw Error("photo " + text_of(photo, "id").value_or("?") + ": XMP: " + e.what());
  }
}

bool write_if_changed(const std::string& path, const std::string& text) {
  if (read_whole(path) == text) return false;
  put_text(path, text);
  return true;
}

bool sidecars_wanted() { return settings().metadata_json || settings().metadata_xmp; }

bool sidecars_need_licences(const json& photo) {
  return sidecars_wanted() && photo.is_object() && photo.contains("license");
}

void write_sidecars(const json& photo, const std::vector<SavedFile>& files,
                    const SidecarContext& context, Gui& gui) {
  const Settings& s = settings();
  if (!sidecars_wanted() || !photo.is_object()) return;
  std::vector<const SavedFile*> kept;
  for (const SavedFile& f : files)
    if (f.result.kept) kept.push_back(&f);
  if (kept.empty()) return;

  if (s.metadata_xmp) {
    try {
      const std::string text =
          xmp_sidecar(photo, context.licences, sidecar_albums(photo, kept, context));
      for (const SavedFile* f : kept) {
        try {
          const std::string path = f->path() + ".xmp";
          check_sidecar_place(path, read_whole(path), kept, is_our_xmp);
          write_if_changed(path, text);
        } catch (...) {
          QB_ERROR_MES(gui);
        }
      }
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
  if (s.metadata_json) {
    try {
      write_json_sidecar(photo, kept, context);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
}

}  // namespace quillaby
