/*
 * Turns one photo's list answer and the results of its save steps into a JSON document beside the
 * kept files, and starts the XMP writing when the settings ask for it. write_sidecars narrows the
 * files to the kept ones; write_json_sidecar then reads the sidecar already there, takes albums
 * and digests over from it, builds the new document with json_sidecar and writes it only when its
 * text differs. The earlier sidecar is therefore input as well as output, and has to be read
 * before it is replaced.
 */
#include "download/sidecar.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/clock_text.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/md5.h"
#include "core/settings.h"
#include "download/sidecar_common.h"
#include "download/social_merge.h"
#include "download/xmp_sidecar.h"

namespace quillaby {

using namespace sidecar;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A member that text_of finds nothing for becomes an explicit null, so its key still appears in
// the document.
ordered_json text_or_null(const json& photo, const char* name) {
  const auto t = text_of(photo, name);
  return t ? ordered_json(*t) : ordered_json(nullptr);
}

ordered_json whole_or_null(const json& photo, const char* name) {
  const auto v = whole_of(photo, name);
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Unix seconds as ISO 8601 UTC.
ordered_json utc_of(const json& photo, const char* name) {
  const auto secs = whole_of(photo, name);
  if (!secs) return nullptr;
  const auto text = utc_text(*secs);
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// An empty alias counts as none; otherwise json_sidecar would build a page address with an empty
// segment instead of falling back to the owner's id.
std::optional<std::string> path_alias(const json& photo) {
  auto alias = text_of(photo, "pathalias");
  if (alias && alias->empty()) alias.reset();
  return alias;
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
  // The sidecar is written after the files it lists, so a file no newer than it counts as
  // unchanged: file 10:00 and sidecar 10:05 may reuse the digest, file 10:06 is read. A time that
  // cannot be had also leads to reading.
  if (!f.result.fetched && earlier_time && !ec && changed <= *earlier_time &&
      earlier.contains("files") && earlier["files"].is_array()) {
    const std::string name = f.path().substr(folder_part(f.path()).size());
    for (const json& e : earlier["files"]) {
      if (!e.is_object()) continue;
      const auto md5 = text_of(e, "md5");
      // Name and size must both match, and the digest must have the 32 characters of an MD5 in
      // hex. A missing member is an empty optional, which equals no value, so such an entry is
      // passed over.
      if (text_of(e, "name") == name && whole_of(e, "bytes") == static_cast<long long>(bytes) &&
          md5 && md5->size() == 32)
        return *md5;
    }
  }
  return md5_of_file(f.path());
}

// `kept` must not be empty, since its first file decides the folder; write_sidecars returns before
// calling this with none.
void write_json_sidecar(const json& photo, const std::vector<const SavedFile*>& kept,
                        const SidecarContext& context) {
  const std::string id = photo_id(photo);
  const std::string path = folder_part(kept.front()->path()) + id + ".json";
  const auto old_text = read_whole(path);
  const json earlier = earlier_sidecar(old_text);
  // The callback accepts an existing file as this photo's own only when it parsed to an object
  // with the same id.
  check_sidecar_place(path, old_text, kept, [&](const std::string&) {
    return earlier.is_object() && earlier.contains("id") && earlier["id"] == id;
  });
  // Taken before put_text replaces the file and its time. Left unset on failure, which makes
  // md5_for read the files that have no fresh digest.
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
    // One unreadable size gives up the whole sidecar before anything is written, so the earlier
    // one stays as it was.
    if (ec) throw FileError(p + ": cannot read its size: " + ec.message());
    files.push_back({f->file.label, p.substr(folder_part(p).size()), bytes,
                     md5_for(*f, bytes, earlier, earlier_time)});
  }

  // json_sidecar lists just the albums it is handed, so without this merge a run that met the
  // photo in one album would drop those named by earlier runs.
  const SidecarContext with_earlier{context.licences,
                                    merged_albums(albums_of_sidecar(earlier), context.albums)};

  ordered_json doc = json_sidecar(photo, with_earlier, files);
  keep_social_parts(old_text, doc);
  const std::string text = sidecar_text(doc);
  // With no earlier file old_text is empty and differs from any text, so a first sidecar is
  // written.
  if (text != old_text) put_text(path, text);
}

}  // namespace

// Must build the same path as write_json_sidecar: the folder of the first kept file, then the id.
std::optional<std::string> json_sidecar_path(const json& photo,
                                             const std::vector<SavedFile>& files) {
  if (!settings().metadata_json || !photo.is_object()) return std::nullopt;
  for (const SavedFile& f : files)
    if (f.result.kept) return folder_part(f.path()) + photo_id(photo) + ".json";
  return std::nullopt;
}

Licences read_licences(const json& answer) {
  const auto set = answer.is_object() ? answer.find("licenses") : answer.end();
  if (!answer.is_object() || set == answer.end() || !set->is_object() ||
      !set->contains("license") || !(*set)["license"].is_array())
    throw ParseError("photo service answer: no licenses.license array");
  Licences out;
  // Entries without an id are skipped, a missing name or url becomes "", and a repeated id keeps
  // its last entry.
  for (const json& l : (*set)["license"]) {
    if (!l.is_object()) continue;
    const auto id = text_of(l, "id");
    if (!id) continue;
    out[*id] = {text_of(l, "name").value_or(""), text_of(l, "url").value_or("")};
  }
  return out;
}

// ordered_json keeps keys in the order they are set here. Moving an assignment changes the text,
// and with it the comparison that spares unchanged sidecars a rewrite.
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

  // An id the table does not know is still recorded, with null name and url.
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
  // The alias is preferred to the owner's id: alias "ab" and photo "5" give web_base +
  // "/photos/ab/5/".
  const auto page_owner = alias ? alias : owner;
  j["page"] = page_owner
                  ? ordered_json(settings().web_base + "/photos/" + *page_owner + "/" + id + "/")
                  : ordered_json(nullptr);
  // One of the three members is enough for the object; those lacking are null in it.
  if (photo.contains("originalformat") || photo.contains("o_width") || photo.contains("o_height")) {
    j["original"] = {{"format", text_or_null(photo, "originalformat")},
                     {"width", whole_or_null(photo, "o_width")},
                     {"height", whole_or_null(photo, "o_height")}};
  }

  // Set to an array first, so that a photo in no album gets [] rather than null.
  j["albums"] = ordered_json::array();
  for (const AlbumRef& a : context.albums)
    j["albums"].push_back({{"id", a.id}, {"title", a.title}});
  j["files"] = ordered_json::array();
  for (const SidecarFile& f : files)
    j["files"].push_back(
        {{"label", f.label}, {"name", f.name}, {"bytes", f.bytes}, {"md5", f.md5}});
  return j;
}

// A missing file differs even from an empty `text`, so it is created.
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

  if (s.metadata_xmp) write_xmp_sidecars(photo, kept, context, gui);
  if (s.metadata_json) {
    try {
      write_json_sidecar(photo, kept, context);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
}

}  // namespace quillaby
