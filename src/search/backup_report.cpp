/*
 * Judges whether an account's backup is complete by setting three sources side by side: the
 * catalogue's rows, the files on disk, and the counts the service gives. The rows are first
 * grouped by photo id, and each group is then tested against the disk. Album results rest on those
 * groups, and collection results rest on the set of albums found whole, so the stages must run in
 * this order. A catalogue failure or a stopped run ends the work early, with the result still
 * marked incomplete and no report written. Otherwise one JSON document and one summary line tell
 * the outcome.
 */
#include "search/backup_report.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "account/session.h"
#include "catalog/catalog.h"
#include "core/clock_text.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/text.h"
#include "core/url.h"
#include "download/links.h"
#include "download/naming.h"
#include "search/account_run.h"
#include "search/account_tidy.h"
#include "search/collections.h"
#include "search/page_loop.h"
#include "search/request.h"

namespace quillaby {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The service's label of a video's original; anything else kept is below it.
constexpr const char* kVideoOriginal = "Video Original";

// A count the service sends as a number, as digits, or as {"_content": n}.
std::optional<long long> count_in(const json& value) {
  // The object form is unwrapped by recursion, so {"_content": "12"} goes through the string case
  // and an object without _content gives nothing.
  if (value.is_object()) {
    const auto c = value.find("_content");
    return c == value.end() ? std::nullopt : count_in(*c);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) return parse_digits(value.get_ref<const std::string&>());
  return std::nullopt;
}

// One call; its answer parsed, or nothing (the failure reported).
std::optional<json> ask(const std::string& method, const std::string& params, Gui& gui) {
  const std::string body = fetch_answer(method_request(method, params), gui, CallKind::lookup);
  // A stop request discards even a body that did arrive, so callers see a stopped run and a failed
  // call alike as nothing and must test run_stopped() themselves.
  if (body.empty() || run_stopped()) return std::nullopt;
  try {
    return parse_answer(body);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

std::optional<long long> service_favorite_count(const Session& session, Gui& gui) {
  // One entry per page is enough, since only the answer's total is read and not the favourites
  // themselves.
  const auto answer = ask("flickr.favorites.getList",
                          "&user_id=" + encode_component(session.nsid) + "&per_page=1&page=1", gui);
  if (!answer) return std::nullopt;
  try {
    return answer_total(*answer);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

// The catalogue's files of one folder of the backup (its path, relative as
// the catalogue keeps it, ending in "/"), by photo id.
using FilesById = std::map<std::string, std::vector<CatalogFile>>;

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A photo's files as the check sees them: missing, changed (a check found
// it so, or its size is not the one recorded), or whole.
struct PhotoState {
  // Both lists hold catalogue paths, not disk paths, and are copied as they are into the report.
  std::vector<std::string> missing, changed;
  bool whole() const { return missing.empty() && changed.empty(); }
};

// The files the duplicate store removed (catalogue paths), and the file on
// disk that keeps each one's bytes, "" when none is there any more.
using KeptCopies = std::map<std::string, std::string>;

PhotoState state_of(const std::vector<CatalogFile>& files, const BackupCheck& check,
                    const std::string& prefix, const KeptCopies& copies) {
  PhotoState out;
  for (const CatalogFile& f : files) {
    // A file the duplicate store removed is not expected at its own path, so the kept copy decides
    // alone and the size test below is skipped.
    if (const auto copy = copies.find(f.path); copy != copies.end()) {
      if (copy->second.empty()) out.missing.push_back(f.path);
      continue;
    }
    const std::string disk = disk_path_of(prefix, f.path);
    std::error_code ec;
    const auto bytes = fs::file_size(disk, ec);
    // The error is tested before the size because file_size returns a meaningless value on
    // failure. A path that is both damaged and gone is therefore listed as missing, not as
    // changed. With 2048 bytes recorded and 1000 on disk the file is changed.
    if (ec) {
      out.missing.push_back(f.path);
    } else if ((check.damaged && check.damaged->count(f.path) != 0) ||
               static_cast<long long>(bytes) != f.bytes) {
      out.changed.push_back(f.path);
    }
  }
  return out;
}

// album.json's photo ids, when the album was walked to its end.
std::optional<std::vector<std::string>> album_order(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir + "/album.json", ec)) return std::nullopt;
  std::ifstream in(dir + "/album.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so a
  // damaged album.json is treated like an absent one.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("photos") || !doc["photos"].is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json& id : doc["photos"])
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

}  // namespace

std::optional<long long> service_photo_count(const Session& session, Gui& gui) {
  const auto answer =
      ask("flickr.people.getInfo", "&user_id=" + encode_component(session.nsid), gui);
  if (!answer) return std::nullopt;
  try {
    const json& person = answer_member(*answer, "person");
    const auto photos = person.find("photos");
    if (photos != person.end() && photos->is_object())
      if (const auto count = photos->find("count"); count != photos->end())
        if (const auto n = count_in(*count)) return n;
    // Reached when any level of person.photos.count is absent or of another kind. The handler just
    // below catches it, so this failure is reported in the same way as a malformed answer.
    throw ParseError("photo service answer: person.photos.count is not a count");
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

BackupReport report_backup(const Session& session, const BackupCheck& check, Gui& gui) {
  BackupReport r;
  // Without the catalogue nothing is known to be saved: there is nothing to
  // compare.
  if (!catalog_enabled()) return r;
  const std::string& prefix = settings().local_folder;
  const std::string root_dir = search_folder(check.root);
  // Catalogue paths of the favourites' files begin so, and have no further
  // "/"; the photostream's are those directly in the account's folder.
  const std::string favorites_path = catalog_path_of(prefix, root_dir + "/") + "favorites/";

  FilesById stream, favorites;
  KeptCopies copies;
  try {
    // The catalogue is read before the service is asked anything, so a catalogue that cannot be
    // read costs no calls.
    for (const CatalogFile& f : photostream_rows(root_dir)) stream[f.photo_id].push_back(f);
    Catalog catalog(catalog_options().path);
    catalog.each_file([&](const CatalogFile& f) {
      // With favorites_path "u/favorites/", the path "u/favorites/a.jpg" is taken and
      // "u/favorites/x/a.jpg" is not.
      if (f.path.compare(0, favorites_path.size(), favorites_path) == 0 &&
          f.path.find('/', favorites_path.size()) == std::string::npos)
        favorites[f.photo_id].push_back(f);
    });
    // A photo the duplicate store removed is whole while the file that
    // kept its bytes is there.
    for (const CatalogFile& f : photostream_duplicates(root_dir)) {
      const std::vector<std::string> kept = kept_files_with(catalog, f.md5);
      // Only the first kept file is looked up among the damaged ones. If it is marked there, the
      // copy becomes "", which state_of reads as missing.
      const bool marked = !kept.empty() && check.damaged &&
                          check.damaged->count(catalog_path_of(prefix, kept.front())) != 0;
      copies[f.path] = kept.empty() || marked ? "" : kept.front();
      // The removed file's row joins the photostream group, so a photo whose only file was removed
      // as a duplicate is still counted and still checked in its albums.
      stream[f.photo_id].push_back(f);
    }
  } catch (...) {
    QB_ERROR_MES(gui);
    return r;
  }

  r.service_photos = service_photo_count(session, gui);
  // Returning here leaves an earlier report file as it was, rather than replacing it with half a
  // comparison.
  if (run_stopped()) return r;
  r.service_favorites = service_favorite_count(session, gui);
  if (run_stopped()) return r;
  const std::vector<AlbumFacts> albums =
      check.albums ? *check.albums : account_albums(session, gui);
  if (run_stopped()) return r;

  ordered_json shortfalls = ordered_json::array();
  ordered_json below = ordered_json::array();
  for (const auto& [id, files] : stream) {
    const PhotoState state = state_of(files, check, prefix, copies);
    // A photo whose download failed in this run is short even if its catalogued files are all
    // whole. Its entry then bears the id alone, with neither a missing nor a changed list.
    if (state.whole() && check.failed_photos.count(id) == 0) {
      ++r.photos;
    } else {
      ordered_json s = {{"id", id}};
      if (!state.missing.empty()) s["missing"] = state.missing;
      if (!state.changed.empty()) s["changed"] = state.changed;
      shortfalls.push_back(std::move(s));
    }
    // This is apart from wholeness: a video kept below its original is listed here but does not
    // make the backup incomplete.
    for (const CatalogFile& f : files)
      if (f.label == "video" && f.quality && *f.quality != kVideoOriginal) {
        ++r.videos_below_original;
        below.push_back({{"id", id}, {"kept", *f.quality}});
      }
  }
  // The loop above visits only photos with catalogue rows, so failed photos that have none are
  // added here.
  for (const std::string& id : check.failed_photos)
    if (stream.count(id) == 0) shortfalls.push_back({{"id", id}, {"every_size_failed", true}});

  ordered_json album_short = ordered_json::array();
  std::set<std::string> whole_albums;
  for (const AlbumFacts& a : albums) {
    ++r.albums;
    const std::string dir = root_dir + "/albums/" + a.folder;
    const auto order = album_order(dir);
    std::vector<std::string> missing;
    if (order) {
      for (const std::string& id : *order) {
        const auto files = stream.find(id);
        // A photo is present in the album only if it has catalogue rows and each of its files has
        // an entry of the same name in the album's folder. The exists call follows symbolic links,
        // so a link whose target is gone counts as absent.
        bool present = files != stream.end();
        if (present)
          for (const CatalogFile& f : files->second) {
            std::error_code ec;
            if (!fs::exists(dir + "/" + file_name(f.path), ec)) present = false;
          }
        if (!present) missing.push_back(id);
      }
    }
    // With 10 ids in album.json and 2 of them missing, entries is 8. Without a usable album.json
    // it is 0.
    const long long entries = order ? static_cast<long long>(order->size() - missing.size()) : 0;
    // The service's count must match too: if album.json names 10 photos, all present, and the
    // service says 12, the album is short though its missing list is empty and left out.
    if (order && missing.empty() && entries == a.service_count) {
      ++r.albums_whole;
      whole_albums.insert(a.id);
      continue;
    }
    ordered_json s = {{"id", a.id},
                      {"title", a.title},
                      {"folder", a.folder},
                      {"service", a.service_count},
                      {"entries", entries}};
    if (!order) s["walked_to_its_end"] = false;
    if (!missing.empty()) s["missing"] = missing;
    album_short.push_back(std::move(s));
  }

  // A favourite that is not whole is simply not counted; it shows in the report only as a lower
  // backed_up number.
  for (const auto& [id, files] : favorites)
    if (state_of(files, check, prefix, copies).whole()) ++r.favorites;

  // A collection is whole when each of its albums is; one it names that
  // the album list lacks was not backed up at all.
  ordered_json collection_short = ordered_json::array();
  for (const BuiltCollection& c : built_collections(root_dir)) {
    ++r.collections;
    std::vector<std::string> short_albums;
    // An id is absent from whole_albums both when its album is short and when the album list never
    // named it, so one lookup covers both. A collection with no albums of its own counts as whole.
    for (const std::string& id : c.album_ids)
      if (whole_albums.count(id) == 0) short_albums.push_back(id);
    if (short_albums.empty()) {
      ++r.collections_whole;
      continue;
    }
    collection_short.push_back({{"id", c.id},
                                {"title", c.title},
                                {"albums", c.album_ids.size()},
                                {"short", short_albums}});
  }

  // The backup may hold more than the service does, since photos deleted there can remain here:
  // 100 on the service and 103 backed up passes. An unknown photo count never passes.
  const bool photos_whole = shortfalls.empty() && r.service_photos && *r.service_photos <= r.photos;
  const bool favorites_whole = !r.service_favorites || *r.service_favorites <= r.favorites;
  // An unknown favourites count passes favorites_whole, so the last operand is what keeps complete
  // false when that count could not be had.
  r.complete = photos_whole && album_short.empty() && collection_short.empty() && favorites_whole &&
               r.service_favorites;

  // A null in the report tells a count that could not be had from a real zero.
  const auto count_or_null = [](const std::optional<long long>& n) {
    return n ? ordered_json(*n) : ordered_json(nullptr);
  };
  ordered_json doc;
  doc["account"] = {{"id", session.nsid}, {"username", session.username}};
  doc["checked"] = utc_now();
  doc["complete"] = r.complete;
  doc["photos"] = {
      {"service", count_or_null(r.service_photos)}, {"backed_up", r.photos}, {"short", shortfalls}};
  doc["albums"] = {{"service", r.albums}, {"whole", r.albums_whole}, {"short", album_short}};
  doc["collections"] = {
      {"service", r.collections}, {"whole", r.collections_whole}, {"short", collection_short}};
  doc["favorites"] = {{"service", count_or_null(r.service_favorites)}, {"backed_up", r.favorites}};
  doc["videos_below_original"] = below;

  const std::string total = r.service_photos ? grouped_digits(*r.service_photos) : std::string("?");
  gui.mes(tr("{1} / {2} 枚、アルバム {3} / {4}、原本でない動画 {5}", grouped_digits(r.photos),
             total, grouped_digits(r.albums_whole), grouped_digits(r.albums),
             grouped_digits(r.videos_below_original)),
          1);
  const std::string path = root_dir + "/" + kBackupReportFile;
  try {
    // The replace handler puts a substitute character for invalid UTF-8, for instance in a title,
    // where the default would throw and leave no report.
    write_file_whole(path, doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  } catch (...) {
    // A failed write is reported but does not alter the result, which still tells what the
    // comparison found.
    QB_ERROR_MES(gui);
  }
  if (!r.complete) gui.error_line(tr("バックアップに足りないものがあります（{1}）。", path));
  return r;
}

}  // namespace quillaby
