/*
 * Makes the backups that the site tests read, in two ways. The first builds a fake account, serves
 * it with generated pictures, runs a real backup over it, then patches the sidecars and adds
 * collection folders on disk; site_account, serve_site_account and back_up_site_account go in that
 * order. The second, write_synthetic_backup, writes images and sidecars straight to a folder, with
 * no service or run. Photo ids tie the first way together: site_photo numbers from 3001, and the
 * albums and the sidecar patches name those ids literally.
 */
#include "site_backup.h"

#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "account/session.h"
#include "core/clock_text.h"
#include "core/gui.h"
#include "core/settings.h"
#include "core/stop.h"
#include "download/process.h"
#include "search/page_loop.h"

namespace quillaby::test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr long long kFirstUpload = 1684000000;  // 2023-05-13
// Photo k is uploaded k steps after the first, so k = 1 falls on 2023-05-22 and a higher id is
// always a later upload.
constexpr long long kUploadStep = 9 * 86400;    // a few photos a month

// Every call after the first successful one does nothing. If the start throws, call_once leaves
// the flag unset, so the next caller tries again.
void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("quillaby-tests") != 0) throw std::runtime_error("libvips cannot start");
  });
}

// The result depends on k alone (and the service's address), so an account can be extended later
// without changing its earlier photos. For k = 3: id 3004, private, tag set0 at first, taken on
// 2023-04-04, at latitude 36.5 and longitude 118.
json site_photo(FakeService& service, long long k) {
  const long long id_number = 3001 + k;
  const std::string id = std::to_string(id_number);
  // The date taken has a fixed 0 before its day, so the day must stay one digit: 1 + k % 9 runs
  // from 1 to 9.
  json m = {{"dateupload", std::to_string(kFirstUpload + k * kUploadStep)},
            {"ispublic", k % 4 == 3 ? 0 : 1},
            {"title", "Photo " + id},
            {"description", {{"_content", "A walk by the <b>harbour</b>, number " + id}}},
            {"tags", "harbour sea set" + std::to_string(k % 3)},
            {"datetaken", "2023-04-0" + std::to_string(1 + k % 9) + " 10:11:12"},
            {"datetakengranularity", k % 5 == 4 ? 4 : 0},
            {"views", std::to_string(10 * k)},
            {"license", "4"},
            {"owner", FakeOAuth::nsid},
            {"ownername", FakeOAuth::username},
            {"media", "photo"}};
  if (k % 3 == 0) {
    m["latitude"] = std::to_string(35.0 + k * 0.5);
    m["longitude"] = std::to_string(139.0 - k * 7.0);
    m["accuracy"] = "16";
  }
  // From here single ids get their special cases. They come after the common members because they
  // replace them: 3004 loses its "set0" tag here. An account of fewer than six photos lacks some
  // of these cases.
  if (id == "3001") m["url_o"] = service.url("/img/3001_o.jpg");
  if (id == "3002") m["media"] = "video";
  if (id == "3003") m["title"] = kHostileTitle;
  if (id == "3004") m["tags"] = "harbour <b>bold\"tag";
  if (id == "3005")
    m["description"] = {{"_content", std::string("The ") + kSiteSearchWord + " of the bay"}};
  if (id == "3006")
    m["description"] = {
        {"_content",
         "<a href=\"javascript:alert(1)\">bad</a> <a href=\"https://example.org/x\">good</a>"
         "<iframe src=\"https://example.org\"></iframe><blockquote>quoted</blockquote>"}};
  return fake_photo(id, m);
}

// A one-second test video, encoded by ffmpeg at the first call and kept for the rest of the
// process. It is "" when ffmpeg cannot be run or fails, and that answer is kept too;
// serve_site_account then serves no video file.
std::string webm_bytes() {
  static const std::string bytes = [] {
    std::string out;
    ProcessOptions o;
    o.capture_stdout = &out;
    o.stderr_path = "/dev/null";
    try {
      if (run_process("ffmpeg",
                      {"-nostdin", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1",
                       "-c:v", "libvpx", "-b:v", "200k", "-f", "webm", "-"},
                      o) != 0)
        out.clear();
    } catch (...) {
      // Whatever was captured before the failure is dropped, so that callers need to test only for
      // an empty string.
      out.clear();
    }
    return out;
  }();
  return bytes;
}

// A copy of `doc` with `key` placed right after `after`. ordered_json appends a new key at the
// end, so a place in the middle needs the object rebuilt: {id, views, albums} with "privacy" after
// "views" becomes {id, views, privacy, albums}.
ordered_json with_key_after(const ordered_json& doc, const char* after, const char* key,
                            const ordered_json& value) {
  ordered_json out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // An earlier value of the key is left out, so the key appears once and at its new place.
    if (it.key() == key) continue;
    out[it.key()] = it.value();
    if (it.key() == after) out[key] = value;
  }
  // Without a member named `after` the key goes last rather than being lost.
  if (!out.contains(key)) out[key] = value;
  return out;
}

// What the account's writer is adding (privacy, safety) and the social
// writer's parts, as the agreed schema has them.
void add_later_fields(const std::string& path, const json& photo) {
  std::ifstream in(path);
  ordered_json doc = ordered_json::parse(in);
  // The same path is opened for writing, and so emptied, at the end; the reading must be over by
  // then.
  in.close();
  // A photo that does not say is taken as public.
  const bool is_public = photo.value("ispublic", 1) == 1;
  // The order matters: "safety" is placed after "privacy", which the first call puts in.
  doc = with_key_after(doc, "views", "privacy", is_public ? "public" : "private");
  doc = with_key_after(doc, "privacy", "safety", "safe");
  const std::string id = doc["id"];
  // Only these two photos get comments, notes, people and faves; the other sidecars stay without
  // them. Some texts hold markup and a script that would set window.qbRan, so a page showing them
  // unescaped can be noticed.
  if (id == "3001" || id == "3003") {
    doc["comments"] = {
        {"state", "ok"},
        {"items",
         {{{"id", "c1"},
           {"author", {{"id", "1@N01"}, {"name", "friend"}, {"real_name", "A <b>Friend</b>"}}},
           {"date", "2023-06-01T10:00:00Z"},
           {"text",
            "Lovely! <a href=\"https://example.org/\">link</a><script>window.qbRan=3</script>"},
           {"permalink", "https://www.flickr.com/photos/x/3001/#comment1"}}}}};
    doc["notes"] = {{"state", "ok"},
                    {"frame", "500px"},
                    {"items",
                     {{{"id", "n1"},
                       {"author", {{"id", "1@N01"}, {"name", "friend"}}},
                       {"box", {{"x", 50}, {"y", 40}, {"w", 120}, {"h", 80}}},
                       {"text", "the <i>boat</i>"}}}}};
    doc["people"] = {
        {"state", "ok"},
        {"items",
         {{{"id", "2@N01"}, {"name", "pal"}, {"real_name", "Pal Person"}, {"box", nullptr}}}}};
    doc["faves"] = {{"state", "ok"},
                    {"items",
                     {{{"id", "3@N01"},
                       {"name", "fan"},
                       {"real_name", ""},
                       {"date", "2023-06-02T00:00:00Z"}}}}};
  }
  std::ofstream(path) << doc.dump(2) << "\n";
}

// A collection holding an album and a sub-collection with the other, as
// the account's writer lays them out (collections/<title>/collection.json).
void write_collections(const std::string& root) {
  // The ids, titles and folder names of the albums below repeat those that site_account gives its
  // two albums; change them together.
  const std::string top = root + "/collections/Travels";
  // Creates the parent folder as well, so both collection.json files have their place.
  fs::create_directories(top + "/Odd ones");
  std::ofstream(top + "/collection.json") << json{
      {"id", "100-72157000000000021"},
      {"title", "Travels"},
      {"description", "Near <b>and</b> far"},
      {"children",
       {{{"kind", "album"},
         {"id", "72157000000000011"},
         {"title", "Harbour"},
         {"folder", "Harbour"}},
        {{"kind", "collection"},
         {"id", "100-72157000000000022"},
         {"title", "Odd ones"},
         {"folder", "Odd ones"}}}}}.dump(2);
  std::ofstream(top + "/Odd ones/collection.json") << json{
      {"id", "100-72157000000000022"},
      {"title", "Odd ones"},
      {"description", ""},
      {"children",
       {{{"kind", "album"},
         {"id", "72157000000000012"},
         {"title", "Odd <i>names</i> & more"},
         {"folder", "Odd_names_more"}}}}}.dump(2);
}

}  // namespace

// Draws a colour gradient and encodes it as JPEG. vips_xyz makes an image whose two bands hold
// each pixel's own x and y; scaled and shifted, x becomes red and blue, and y becomes green. The
// seed moves the three starting values, so that different photos get different pictures.
std::string jpeg_bytes(int width, int height, int seed) {
  start_vips();
  VipsImage* xy = nullptr;
  if (vips_xyz(&xy, width, height, nullptr) != 0) throw std::runtime_error("vips_xyz");
  VipsImage* parts[3] = {};
  VipsImage* bands[2] = {};
  vips_extract_band(xy, &bands[0], 0, nullptr);
  vips_extract_band(xy, &bands[1], 1, nullptr);
  // Scales a coordinate to 0..255 across the picture. With width 400 and seed 1, red is 0.6375 * x
  // + 37: 37 at the left edge, 164 at x = 200. Near the right edge the sum passes 255 and the cast
  // to uchar clips it.
  const double a = 255.0 / width, b = 255.0 / height;
  vips_linear1(bands[0], &parts[0], a, (seed * 37) % 128, nullptr);
  vips_linear1(bands[1], &parts[1], b, (seed * 91) % 128, nullptr);
  vips_linear1(bands[0], &parts[2], 0.5 * a, (seed * 53) % 200, nullptr);
  VipsImage* joined = nullptr;
  vips_bandjoin(parts, &joined, 3, nullptr);
  VipsImage* chars = nullptr;
  vips_cast_uchar(joined, &chars, nullptr);
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_jpegsave_buffer(chars, &buf, &len, "Q", 85, nullptr);
  // The images are released before the result is looked at, so that a failed save leaks none of
  // them. The null test covers the pointers no step filled.
  for (VipsImage* img : {xy, parts[0], parts[1], parts[2], bands[0], bands[1], joined, chars})
    if (img) g_object_unref(img);
  if (rc != 0) throw std::runtime_error("vips_jpegsave_buffer");
  // The buffer was allocated by the library and has to go back through g_free, so the bytes are
  // copied out first.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// An account of `n` photos from site_photo, two albums and two favourites owned by someone else,
// one of them private. The albums name 3001 to 3009, so `n` has to be at least 9 for every member
// to exist; photos from 3010 on are in no album.
FakeAccount site_account(FakeService& service, long long n) {
  FakeAccount a;
  a.signed_only = true;
  for (long long k = 0; k < n; ++k) a.photos.push_back(site_photo(service, k));
  a.albums = {{"72157000000000011",
               "Harbour",
               "By the <b>water</b>",
               {"3001", "3002", "3003", "3004", "3005", "3006"}},
              {"72157000000000012",
               "Odd <i>names</i> & more",
               "<blockquote>quoted</blockquote><script>window.qbRan=4</script>",
               {"3007", "3008", "3009"}}};
  a.favorites = {fake_photo("9101", {{"dateupload", "1690000000"},
                                     {"ispublic", 1},
                                     {"title", "Someone's sunset"},
                                     {"ownername", "other"},
                                     {"owner", "99@N01"}}),
                 fake_photo("9102", {{"dateupload", "1690000001"},
                                     {"ispublic", 0},
                                     {"title", "Someone's secret"},
                                     {"ownername", "other"},
                                     {"owner", "99@N01"}})};
  return a;
}

void add_site_photos(FakeService& service, FakeAccount& account, long long count) {
  // Goes on with the numbering where the account stops: after 12 photos the next is k = 12, id
  // 3013. This adds to the account only; the image files come from serve_site_account.
  const long long k0 = static_cast<long long>(account.photos.size());
  for (long long k = k0; k < k0 + count; ++k) account.photos.push_back(site_photo(service, k));
}

void serve_site_account(FakeService& service, const FakeAccount& account) {
  serve_account(service, account);
  service.set_method("flickr.photos.licenses.getInfo",
                     [](const FakeService::Params&) { return fake_licenses(); });
  // Counts on through both lists, so each photo has a picture of its own. Serving a longer account
  // again gives the earlier photos the same bytes, but the favourites, numbered after all the
  // photos, get new ones.
  int seed = 0;
  for (const auto* list : {&account.photos, &account.favorites})
    for (const json& photo : *list) {
      FakeFile f;
      f.body = jpeg_bytes(400, 300, ++seed);
      service.add_file(standard_image_target(photo), f);
      if (photo.contains("url_o")) {
        FakeFile o;
        // The same seed at a larger size: the gradient matches the standard image, as an original
        // should, but the bytes differ.
        o.body = jpeg_bytes(2000, 1500, seed);
        const std::string base = service.base();
        // The photo holds a full address, while files are registered by their target, so the base
        // is cut off and "/img/3001_o.jpg" remains.
        service.add_file(photo["url_o"].get<std::string>().substr(base.size()), o);
      }
      if (photo.value("media", "") == "video" && !webm_bytes().empty()) {
        FakeFile v;
        v.body = webm_bytes();
        v.content_type = "video/webm";
        service.add_file("/video_download.gne?id=" + photo["id"].get<std::string>(), v);
      }
    }
}

std::string site_account_folder(const std::string& down_folder) {
  return down_folder + "/" + FakeOAuth::username;
}

// Runs the backup of the signed-in account into the current download folder, then completes the
// result on disk. The account has to be served already. The settings changed here stay changed
// afterwards.
void back_up_site_account(const FakeAccount& account, Gui& gui) {
  sign_in_to_fake();
  settings().metadata_json = true;
  settings()._normal = 1;
  settings()._o = 1;
  // A stop asked for in an earlier run would otherwise end this one too.
  set_run_stop(std::stop_source{});
  search_main_loop("me", "me", Mode::user, gui);
  // Holds pointers into `account`, which outlives the map.
  std::map<std::string, const json*> by_id;
  for (const auto* list : {&account.photos, &account.favorites})
    for (const json& p : *list) by_id[p["id"].get<std::string>()] = &p;
  const std::string root = site_account_folder(settings().local_folder);
  // The iterator does not go into subfolders, so the favourites' folder is named on its own.
  for (const std::string& dir : {root, root + "/favorites"}) {
    // A folder that is missing or cannot be read sets `ec` and is passed over without an
    // exception.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The stem of "3001.json" is the photo id. Other JSON files, such as a report, match no id
      // and are left alone. Rewriting a sidecar adds no new name to the folder being walked.
      const auto found = by_id.find(it->path().stem().string());
      if (it->path().extension() == ".json" && found != by_id.end())
        add_later_fields(it->path().string(), *found->second);
    }
  }
  write_collections(root);
}

// Writes `n` photos with ids counting up from `first_id`, all sharing one encoded picture, so a
// large backup costs one encoding. Calls with adjoining id ranges extend the same folder; a
// repeated id overwrites its files.
void write_synthetic_backup(const std::string& folder, long long n, long long first_id) {
  fs::create_directories(folder);
  const std::string jpeg = jpeg_bytes(320, 240, 7);
  for (long long k = 0; k < n; ++k) {
    const std::string id = std::to_string(first_id + k);
    const std::string name = id + "_s" + id + ".jpg";
    std::ofstream(folder + "/" + name, std::ios::binary) << jpeg;
    ordered_json doc;
    doc["id"] = id;
    doc["title"] = "Photo " + id;
    // The numbered word comes back every 997 photos, which makes the hits of a search countable:
    // among 10000 photos "word5" is in 11, at k = 5, 1002 and so on.
    doc["description"] = "Number " + id + " of the series, word" + std::to_string(k % 997);
    doc["media"] = "photo";
    doc["tags"] = {"series", "tag" + std::to_string(k % 200)};
    doc["machine_tags"] = ordered_json::array();
    doc["date_taken"] = "2020-01-01T00:00:00";
    doc["date_taken_granularity"] = 0;
    doc["date_taken_unknown"] = false;
    // Later ids are later uploads, so photos written afterwards are the newest.
    const std::string uploaded = utc_text(1500000000 + (first_id + k - 100001) * 3600).value();
    // One hour per id, counted from 100001: that id is uploaded at 1500000000 and id 100003 at
    // 1500007200.
    doc["date_uploaded"] = uploaded;
    doc["last_update"] = uploaded;
    doc["owner"] = {{"id", "1@N01"}, {"name", "bench"}, {"path_alias", nullptr}};
    doc["license"] = nullptr;
    doc["views"] = k;
    doc["privacy"] = k % 4 == 3 ? "private" : "public";
    doc["safety"] = "safe";
    doc["page"] = nullptr;
    doc["albums"] = ordered_json::array();
    // The outer braces make a list with one file object in it; with one pair fewer this would be
    // the object itself.
    doc["files"] = {{{"label", "Medium"}, {"name", name}, {"bytes", jpeg.size()}, {"md5", ""}}};
    std::ofstream(folder + "/" + id + ".json") << doc.dump(2) << "\n";
  }
}

}  // namespace quillaby::test
