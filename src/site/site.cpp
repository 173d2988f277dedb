/*
 * Turns a backup folder into a website of plain files. build_site makes one Builder per folder:
 * its constructor loads and compiles the templates, and run() then reads the backup, picks the
 * photos, makes the images and renders the pages, in that order, since later steps use what
 * earlier ones left in the members. Pages and images are noted in a new manifest with a digest or
 * their source's state, which is compared with the last build's so that unchanged ones are kept.
 * site_after_backup and build_sites wrap build_site and report its errors instead of passing them
 * on.
 */
#include "site/site.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <kainjow/mustache.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/clock_text.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/install_paths.h"
#include "core/md5.h"
#include "core/partial_files.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/text.h"
#include "core/url.h"
#include "core/version.h"
#include "download/links.h"
#include "site/backup.h"
#include "site/images.h"
#include "site/manifest.h"
#include "site/markup.h"
#include "site/reading.h"
#include "site/search_index.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;
namespace mu = kainjow::mustache;
using nlohmann::json;
using site::Backup;
using site::Manifest;
using site::member;
using site::Photo;
using site::read_text;
using site::text_of;

constexpr int kThumbSize = 240;
// The longest side, in pixels, that a page shows of a saved file directly. A picture of 1600 x
// 1200 still passes; one of 1601 x 1200 gets a display image of its own.
constexpr int kDisplaySize = 1600;
constexpr int kNewest = 24;
// Notes are placed in the frame of the service's 500-pixel image.
constexpr double kNoteFrame = 500;

// The templates, partials, styles and scripts of the site, by file name.
const char* const kTemplates[] = {"layout", "grid",      "branch", "home",        "stream",
                                  "month",  "albums",    "album",  "collections", "tags",
                                  "tag",    "favorites", "map",    "search",      "photo"};
// world.svg is read with the others but not copied into the site as a file: page() hands it to the
// templates as the partial "world", so its text counts in the digest of the pages.
const char* const kStatic[] = {"site.css", "site.js", "world.svg"};

std::string md5_text(const std::string& text) {
  Md5 d;
  d.update(text.data(), text.size());
  return d.hex();
}

// A page of the site is made again from the backup whenever it is lost, so
// it is written through a temporary and renamed, without the flush a
// backup's own files get: a crash costs at most a page the next build
// writes again.
void put_file(const std::string& path, std::string_view bytes) {
  std::string temp;
  UniqueFd fd = create_temporary_beside(path, 0644, temp);
  if (!fd) throw FileError(path + ": cannot be written: " + std::strerror(errno));
  try {
    write_all(fd.get(), bytes, temp);
    // Some file systems report a failed write only at close, so the result is checked before the
    // rename puts the new file in the old one's place.
    if (fd.close() != 0) throw FileError(temp + ": cannot be written");
    rename_into_place(temp, path, FolderSync::later);
  } catch (...) {
    // The temporary must not stay behind after a failure. The error is thrown on, so the caller
    // sees why the file was not written, and the old file at `path` has not been touched by the
    // writing.
    std::remove(temp.c_str());
    forget_partial_file(temp);
    throw;
  }
  forget_partial_file(temp);
}

// A path of the backup as an address relative to the site: each part
// percent-encoded, so a file name holding '#' or '?' still names its file.
std::string href_of(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // After the last slash `slash` is npos, and substr cuts the overlong count at the end of the
    // text. The slashes themselves are put back unencoded: "2024/a#1.jpg" becomes
    // "2024/a%231.jpg".
    out += encode_component(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// A photo id as it may name a page: the service's ids are digits; anything
// else is left out of the site.
bool page_id(const std::string& id) {
  // Letters are compared as plain ASCII ranges, so the locale has no say. Without '/' and '.', an
  // id cannot lead to another folder when it is joined into a path. Album ids are held to the same
  // rule in select_photos.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-';
  });
}

std::string month_key(const Photo& p) {
  return p.uploaded ? utc_text(*p.uploaded, "%Y-%m").value_or("") : std::string("unknown");
}

// The labels the templates show, in the user's language.
json labels() {
  return {{"stream", tr("フォトストリーム")},
          {"albums", tr("アルバム")},
          {"collections", tr("コレクション")},
          {"tags", tr("タグ")},
          {"favorites", tr("お気に入り")},
          {"map", tr("地図")},
          {"search", tr("検索")},
          {"search_hint", tr("タイトル・説明・タグの言葉")},
          {"newest", tr("新しい写真")},
          {"photos", tr("写真")},
          {"videos", tr("動画")},
          {"taken", tr("撮影日")},
          {"uploaded", tr("投稿日")},
          {"licence", tr("ライセンス")},
          {"privacy", tr("公開範囲")},
          {"safety", tr("安全レベル")},
          {"place", tr("場所")},
          {"views", tr("閲覧数")},
          {"faves", tr("お気に入り数")},
          {"comments", tr("コメント")},
          {"notes", tr("メモ")},
          {"people", tr("写っている人")},
          {"sizes", tr("保存したサイズ")},
          {"previous", tr("前へ")},
          {"next", tr("次へ")},
          {"no_results", tr("見つかりませんでした。")},
          {"public_only", tr("公開の写真だけのコピーです。")},
          {"unknown", tr("不明")},
          {"open_map", tr("OpenStreetMap で開く")}};
}

// The date taken as its granularity knows it: 4 the month, 6 the year, 8
// about the year.
std::string taken_text(const json& s) {
  // Only a JSON true matches here; a text "true" or a number 1 does not, and the date is then read
  // as known.
  if (member(s, "date_taken_unknown") == true) return tr("不明");
  const std::string t = text_of(s, "date_taken");
  // Shorter than a full "2019-07-03" counts as no date, which also keeps the cuts below within the
  // text.
  if (t.size() < 10) return "";
  const json& g = member(s, "date_taken_granularity");
  // A granularity that is missing or not a whole number reads as 0 and gives the full date. For
  // "2019-07-03T12:00:00", 4 gives "2019-07", 6 gives "2019", 8 gives the year worded as
  // approximate, and other values give "2019-07-03 12:00:00".
  const long long granularity = g.is_number_integer() ? g.get<long long>() : 0;
  if (granularity == 4) return t.substr(0, 7);
  if (granularity == 6) return t.substr(0, 4);
  if (granularity == 8) return tr("{1}年ごろ", t.substr(0, 4));
  std::string out = t;
  std::replace(out.begin(), out.end(), 'T', ' ');
  return out;
}

bool web_address(const std::string& url) {
  // rfind from position 0 tests the start of the text only. The match is exact, so an address in
  // another scheme, or with the scheme in capitals, becomes no link on the photo page.
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The way up from a page `depth` folders below the site's root.
std::string up_from(int depth) {
  // up_from(2) is "../../". site_from goes one step less, as pages below the root already stand in
  // the site folder: 0 gives "site/", 1 gives "" and 2 gives "../".
  std::string up;
  for (int k = 0; k < depth; ++k) up += "../";
  return up;
}

// The way to the site folder from there (index.html stands above it).
std::string site_from(int depth) { return depth == 0 ? "site/" : up_from(depth - 1); }

// Each photo's images: where its thumbnail and display image are, and its
// size in pixels (for the notes' frame and the page's layout).
struct Pictures {
  // 0 x 0 means the size could not be found; photo_page then leaves out the notes' frame.
  int width = 0, height = 0;
  bool thumb = false;
  std::string display;  // relative to the site folder; "" shows the saved file
};

// mustache's own data from JSON: null and false are false, numbers text.
mu::data to_data(const json& j) {
  // Works down through objects and arrays by calling itself, so a whole page context is converted
  // in one call.
  switch (j.type()) {
    case json::value_t::object: {
      mu::data d{mu::data::type::object};
      for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), to_data(*it));
      return d;
    }
    case json::value_t::array: {
      mu::data d{mu::data::type::list};
      for (const json& e : j) d.push_back(to_data(e));
      return d;
    }
    case json::value_t::string:
      return mu::data(j.get<std::string>());
    case json::value_t::boolean:
      return j.get<bool>() ? mu::data(mu::data::type::bool_true)
                           : mu::data(mu::data::type::bool_false);
    case json::value_t::null:
    case json::value_t::discarded:
      return mu::data(mu::data::type::bool_false);
    // Numbers go in as their JSON text, so a count of 0 arrives as the text "0" and not as a false
    // value.
    default:
      return mu::data(j.dump());
  }
}

class Builder {
 public:
  // Loads everything the pages need before anything is written: a missing or broken template
  // throws here and leaves the existing site as it was. `options` and `gui` are kept as references
  // and must live until run() has returned.
  Builder(const std::string& folder, const SiteOptions& options, Gui& gui)
      : options_(options), gui_(gui), source_(fs::path(folder)) {
    // The public copy is built in a folder of its own inside the backup, so that it can stand
    // beside the full site, with a separate manifest.
    out_ = options.public_only ? source_ / "site-public" : source_;
    site_ = out_ / "site";
    data_ =
        options.data_folder.empty() ? fs::path(site_data_folder()) : fs::path(options.data_folder);
    if (data_.empty()) throw Error(tr("サイトのテンプレートが見つかりません。"));
    std::string all;
    for (const char* name : kTemplates) {
      templates_[name] = read_text(data_ / "templates" / (std::string(name) + ".mustache"));
      all += templates_[name];
    }
    for (const char* name : kStatic) statics_[name] = read_text(data_ / "static" / name);
    // Of the static files only the map drawing becomes part of rendered pages. The style sheet and
    // the script are files of their own, and put_static compares them by their own text.
    all += statics_["world.svg"];
    labels_ = labels();
    // What every page is made with besides its own data.
    base_digest_ = md5_text(all + labels_.dump() + (options.public_only ? "public" : "own"));
    // The partials are compiled as well, though page() passes them on as text, so a syntax error
    // in them also stops the build here, with the template's name.
    for (const auto& [name, text] : templates_) {
      compiled_.emplace(name, std::make_unique<mu::mustache>(text));
      if (!compiled_.at(name)->is_valid())
        throw Error("template " + name + ": " + compiled_.at(name)->error_message());
    }
  }

  // The order matters. The old manifest is read before images and pages are compared with it, the
  // pictures come before the pages because tiles ask whether a thumbnail exists, and files are
  // removed as stale only when the new manifest is complete.
  SiteResult run() {
    backup_ = site::read_backup(source_.string());
    for (const std::string& p : backup_.problems) gui_.mes(p, 1);
    select_photos();
    std::error_code ec;
    fs::create_directories(site_ / "photo", ec);
    for (const char* sub : {"thumb", "display", "stream", "album", "tag", "data", "static"})
      fs::create_directories(site_ / sub, ec);
    old_ = site::read_manifest(site_ / "manifest.json");
    if (options_.public_only) link_files();
    make_pictures();
    // A stopped build leaves before the clean-up and the new manifest: with the pages not yet
    // noted in new_, they would look stale. The old manifest stays for the next build to compare
    // with.
    if (run_stopped()) return result_;
    for (const auto& [name, text] : statics_)
      if (std::string(name) != "world.svg") put_static("site/static/" + name, text);
    pages();
    put_static("site/data/search.js", site::search_index(shown_, [this](const std::string& id) {
                 const auto pic = pictures_.find(id);
                 return pic != pictures_.end() && pic->second.thumb;
               }));
    result_.removed = site::remove_stale(old_, new_, out_);
    // Written last, so that an error thrown on the way leaves the old manifest in place and the
    // next build does not take unwritten pages for finished ones.
    put_file((site_ / "manifest.json").string(), site::manifest_text(new_));
    result_.index = (out_ / "index.html").string();
    result_.photos = static_cast<long long>(shown_.size());
    return result_;
  }

 private:
  // --- Which photos, and their order ---------------------------------------

  void select_photos() {
    // Takes the photos of `from` that may be shown, keeping their order. The first photo with an
    // id wins, and as the stream is taken before the favourites, a photo found in both stands in
    // the stream. The public filter works here, so later steps that go by shown_ or by_id_ need no
    // check of their own. The pointers stored lead into backup_.
    const auto take = [&](std::vector<Photo>& from, std::vector<const Photo*>& into) {
      for (Photo& p : from) {
        if (!page_id(p.id) || by_id_.count(p.id)) continue;
        if (options_.public_only && !p.is_public()) continue;
        by_id_[p.id] = &p;
        into.push_back(&p);
        shown_.push_back(&p);
      }
    };
    take(backup_.photos, stream_);
    take(backup_.favourites, favourites_);
    for (const site::Album& a : backup_.albums) {
      if (!page_id(a.id)) continue;
      // The album's ids are looked up among the photos taken above; unknown ids, filtered photos
      // and favourites drop out. In the full site an album that lists no photos is still shown,
      // but one whose listed photos all dropped out is not.
      std::vector<const Photo*> in;
      for (const std::string& id : a.photos)
        if (const auto it = by_id_.find(id); it != by_id_.end() && !it->second->favourite)
          in.push_back(it->second);
      // An album none of whose photos is shown is not shown either: its
      // title alone may be private.
      if (in.empty() && (options_.public_only || !a.photos.empty())) continue;
      // Worked out before `in` is moved away. The positions are keyed by the photos' addresses and
      // not by places in the vector, so they hold after the move.
      Places places = places_in(in);
      albums_.push_back({&a, std::move(in), std::move(places)});
    }
    stream_places_ = places_in(stream_);
    favourite_places_ = places_in(favourites_);
    // albums_of_ keeps addresses of elements of albums_, so it is filled only after the last
    // push_back; growing the vector could move the elements and leave the addresses dangling.
    for (const auto& a : albums_)
      for (const Photo* p : a.photos) albums_of_[p->id].push_back(&a);
  }

  // --- Files and images ----------------------------------------------------

  // The public copy holds its own links to the public photos' files, so that
  // what is put online reaches nothing else.
  void link_files() {
    for (const Photo* p : shown_)
      for (const site::SavedRef& f : p->files) {
        const fs::path target = out_ / "files" / f.path;
        // Noted before the link is tried, so the manifest names the file even when linking fails.
        new_.files.insert("files/" + f.path);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        try {
          link_saved_file((source_ / f.path).string(), target.string());
        } catch (...) {
          // One file that cannot be linked is reported and the others still get their links.
          QB_ERROR_MES(gui_);
        }
      }
  }

  // The address of a saved file from a page `depth` folders below the site's
  // root (0: index.html).
  std::string file_href(const std::string& path, int depth) const {
    // From a photo page (depth 2) a saved "a/b.jpg" is "../../a/b.jpg" in the full site and
    // "../../files/a/b.jpg" in the public copy.
    return up_from(depth) + (options_.public_only ? "files/" : "") + href_of(path);
  }

  // Works in three passes: it decides for each photo which images can be kept and queues the
  // others, has the queue made in one call, then records the results and takes back what was
  // promised for images that failed.
  void make_pictures() {
    std::vector<site::ImageJob> jobs;
    std::vector<std::pair<std::string, json>> job_entries;
    for (const Photo* p : shown_) {
      // A photo without a saved image, or whose file cannot be examined, gets no entry in
      // pictures_; the users of pictures_ treat a missing entry as no thumbnail and no known size.
      if (!p->image) continue;
      const fs::path source = source_ / p->image->path;
      std::error_code ec;
      const auto st_size = fs::file_size(source, ec);
      if (ec) continue;
      struct stat st {};
      if (::stat(source.c_str(), &st) != 0) continue;
      // The time in whole nanoseconds, so that two changes within one second still differ: 5 s and
      // 20 ns give 5000000020.
      const long long mtime =
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      // The state of the source file an image is made from. It is stored in the manifest, and the
      // image is made again when the path, the byte count or the time differs.
      const json from = {
          {"source", p->image->path}, {"bytes", static_cast<long long>(st_size)}, {"mtime", mtime}};
      Pictures& pic = pictures_[p->id];
      // Keeps the image `rel` if the last build made it from the same source state and it is still
      // on disk, otherwise queues it. `rel` starts with "site/", and substr(5) drops that because
      // site_ already ends there: "site/thumb/12.jpg" is looked for as "thumb/12.jpg" below site_.
      const auto wants = [&](const std::string& rel, int size) {
        const auto known = old_.images.find(rel);
        const bool same = known != old_.images.end() && known->is_object() &&
                          member(*known, "source") == from["source"] &&
                          member(*known, "bytes") == from["bytes"] &&
                          member(*known, "mtime") == from["mtime"] &&
                          fs::exists(site_ / rel.substr(5), ec);
        if (same) {
          // The old entry must be carried over, or the kept image would be missing from the new
          // manifest. The size it holds saves reading the source again below.
          new_.images[rel] = *known;
          pic.width = member(*known, "w").is_number_integer() ? (*known)["w"].get<int>() : 0;
          pic.height = member(*known, "h").is_number_integer() ? (*known)["h"].get<int>() : 0;
          return;
        }
        site::ImageJob job;
        job.source = source.string();
        job.target = (site_ / rel.substr(5)).string();
        job.size = size;
        jobs.push_back(std::move(job));
        // jobs and job_entries grow together, so that entry k describes job k when the results are
        // read.
        job_entries.emplace_back(rel, from);
      };
      wants("site/thumb/" + p->id + ".jpg", kThumbSize);
      // Set before the thumbnail is made; the check after make_images clears it if there is no
      // image.
      pic.thumb = true;
      // The display image: only for a saved image larger than the page
      // shows, or one a browser may not show (TIFF, HEIC).
      int w = pic.width, h = pic.height;
      // The size is known already when the thumbnail was kept. If it cannot be read either, the
      // photo goes without a display image, but its queued thumbnail is still tried.
      if (w == 0 && !site::image_size(source.string(), w, h)) continue;
      pic.width = w;
      pic.height = h;
      const std::string ext = lower_ascii(source.extension().string());
      const bool shown_as_is =
          ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif" || ext == ".webp";
      // Either reason is enough: a JPEG of 4000 x 3000 gets a display image for its size and a
      // TIFF of 800 x 600 for its type, while a JPEG of 800 x 600 is shown from the saved file.
      if (std::max(w, h) > kDisplaySize || !shown_as_is) {
        pic.display = "display/" + p->id + ".jpg";
        wants("site/" + pic.display, kDisplaySize);
      }
    }
    site::make_images(jobs, options_.threads, [] { return run_stopped(); });
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const site::ImageJob& job = jobs[k];
      if (!job.ok) {
        // A job that is not done but has no error text is passed over without being reported or
        // counted as a failure.
        if (!job.error.empty()) {
          ++result_.image_failures;
          gui_.report({ErrorReport::Kind::line, "", tr("画像を作れません: {1}", job.error), 0});
        }
        continue;
      }
      json entry = job_entries[k].second;
      entry["w"] = job.width;
      entry["h"] = job.height;
      new_.images[job_entries[k].first] = entry;
      ++result_.images;
      result_.written.push_back(job_entries[k].first);
    }
    // A thumbnail that failed is not shown.
    for (auto& [id, pic] : pictures_)
      if (pic.thumb && !new_.images.contains("site/thumb/" + id + ".jpg")) pic.thumb = false;
    // With `display` cleared, photo_page falls back to the saved file instead of linking to an
    // image that is not there.
    for (auto& [id, pic] : pictures_)
      if (!pic.display.empty() && !new_.images.contains("site/" + pic.display)) pic.display.clear();
  }

  // --- Pages ---------------------------------------------------------------

  // What every page shares: the way to the site's folder (s) and to the
  // backup's (b) from where the page is.
  json page_base(int depth, const std::string& title) const {
    // `depth` is 0 for index.html, 1 for pages in site/ and 2 for those one folder further down.
    // The language, the labels and the version are part of the context, so a change in them
    // changes the digest of the pages and has them written again.
    return {{"s", site_from(depth)},
            {"b", up_from(depth)},
            {"l", labels_},
            {"lang", language() == Language::ja ? "ja" : "en"},
            {"name", backup_.name},
            {"page_title", title},
            {"public", options_.public_only},
            {"version", kVersion}};
  }

  json tile(const Photo& p, int depth, const std::string& in = "") const {
    // `in` names the list the reader comes from and goes into the fragment as "#in=...", with the
    // same key that neighbours() gives that list. Without it the photo page is opened as part of
    // the stream.
    const std::string s = site_from(depth);
    const auto pic = pictures_.find(p.id);
    const bool thumb = pic != pictures_.end() && pic->second.thumb;
    return {{"href", s + "photo/" + p.id + ".html" + (in.empty() ? "" : "#in=" + in)},
            {"thumb", thumb ? json(s + "thumb/" + p.id + ".jpg") : json(nullptr)},
            {"title", p.title.empty() ? p.id : p.title},
            {"video", p.video}};
  }

  json tiles(const std::vector<const Photo*>& photos, int depth, const std::string& in = "") const {
    json out = json::array();
    for (const Photo* p : photos) out.push_back(tile(*p, depth, in));
    return out;
  }

  // Notes that `path` is made from what `digest` sums up; whether the last
  // build made it from the same, and it is still there.
  bool made_before(const std::string& path, const std::string& digest) {
    // Noted even when the page turns out to be unchanged: the new manifest has to name the pages
    // that are kept as well as those that are written.
    new_.pages[path] = digest;
    std::error_code ec;
    const auto it = old_.pages.find(path);
    return it != old_.pages.end() && it->second == digest && fs::exists(out_ / path, ec);
  }

  // Renders `name` into the layout and writes it when what it is made from
  // changed since the last build.
  void page(const std::string& path, const std::string& name, json context) {
    // The digest is taken from the data and not from the finished page, so an unchanged page costs
    // no rendering. nlohmann::json keeps object members sorted by name, which makes the dump the
    // same from run to run, and bytes that are not UTF-8 are replaced, where the default would
    // throw.
    const std::string digest = md5_text(
        base_digest_ + name + context.dump(-1, ' ', false, json::error_handler_t::replace));
    if (made_before(path, digest)) return;
    const fs::path target = out_ / path;
    const mu::data data = to_data(context);
    mu::data with_partials = data;
    for (const char* partial : {"grid", "branch"})
      with_partials.set(partial, mu::partial([this, partial] { return templates_.at(partial); }));
    with_partials.set("world", mu::partial([this] { return statics_.at("world.svg"); }));
    // Rendered in two steps: first the page's own template, then the layout with that result as
    // "body". The layout sees the page's data as well, so titles and labels are available in both.
    const std::string body = compiled_.at(name)->render(with_partials);
    with_partials.set("body", mu::data(body));
    const std::string html = compiled_.at("layout")->render(with_partials);
    put_file(target.string(), html);
    result_.written.push_back(path);
  }

  void put_static(const std::string& path, const std::string& text) {
    // The text itself is the whole digest here; a change of labels or templates does not rewrite
    // these files.
    if (made_before(path, md5_text(text))) return;
    put_file((out_ / path).string(), text);
    result_.written.push_back(path);
  }

  void pages() {
    home();
    stream_pages();
    album_pages();
    collections_page();
    tag_pages();
    favourites_page();
    map_page();
    page("site/search.html", "search", page_base(1, tr("検索")));
    // shown_ holds the favourites too, so they get photo pages like the stream's own photos.
    for (const Photo* p : shown_) photo_page(*p);
  }

  // Builds the tree from the bottom up and leaves out albums that are not shown. A collection left
  // without children is dropped as well, so a chain of collections holding nothing shown
  // disappears with its titles and descriptions.
  json collection_tree(const std::vector<site::CollectionItem>& items, int depth) const {
    json out = json::array();
    for (const site::CollectionItem& c : items) {
      if (c.kind == "album") {
        const auto a = std::find_if(albums_.begin(), albums_.end(),
                                    [&](const AlbumShown& x) { return x.album->id == c.id; });
        if (a == albums_.end()) continue;
        // The album's own title goes first; the collection's name for it stands in when that is
        // empty.
        out.push_back({{"title", a->album->title.empty() ? c.title : a->album->title},
                       {"href", std::string(depth == 0 ? "site/" : "") + "album/" + c.id + ".html"},
                       {"album", true},
                       {"children", json::array()}});
      } else {
        json children = collection_tree(c.children, depth);
        if (children.empty()) continue;
        out.push_back({{"title", c.title},
                       {"description", site::clean_markup(c.description)},
                       {"album", false},
                       {"children", std::move(children)}});
      }
    }
    return out;
  }

  // Made for depth 0 and 1 only, as the link prefix knows just those two. The cover is the
  // thumbnail of the album's first shown photo, or null when there is none.
  json album_tiles(int depth) const {
    json out = json::array();
    const std::string s = depth == 0 ? "site/" : "";
    for (const AlbumShown& a : albums_) {
      json cover = a.photos.empty() ? json(nullptr) : tile(*a.photos.front(), depth)["thumb"];
      out.push_back({{"href", s + "album/" + a.album->id + ".html"},
                     {"thumb", cover},
                     {"title", a.album->title},
                     {"count", a.photos.size()}});
    }
    return out;
  }

  void home() {
    json c = page_base(0, backup_.name);
    // The first photos of the stream in the backup's order; the minimum keeps the end of the range
    // within a stream shorter than kNewest.
    std::vector<const Photo*> newest(
        stream_.begin(), stream_.begin() + std::min<std::size_t>(stream_.size(), kNewest));
    long long videos = 0;
    std::set<std::string> tags;
    for (const Photo* p : stream_) {
      videos += p->video ? 1 : 0;
      tags.insert(p->tags.begin(), p->tags.end());
    }
    c["photos"] = tiles(newest, 0);
    // Videos are counted apart from photos: a stream of 10 entries with 3 videos shows 7 photos
    // and 3 videos. Tags are counted once however many photos carry them, and favourites add
    // nothing to either count.
    c["counts"] = {{"photos", static_cast<long long>(stream_.size()) - videos},
                   {"videos", videos},
                   {"albums", albums_.size()},
                   {"favorites", favourites_.size()},
                   {"tags", tags.size()}};
    c["albums"] = album_tiles(0);
    // A Mustache section over a list is rendered once for each item, so a separate flag lets the
    // template show a heading just once.
    c["has_albums"] = !c["albums"].empty();
    c["tree"] = collection_tree(backup_.collections, 0);
    c["has_tree"] = !c["tree"].empty();
    page("index.html", "home", std::move(c));
  }

  // A page one folder below the site's root, "site/<name>.html" from the
  // template `name`, whose own data is `value` as its member `key`.
  void top_page(const std::string& name, const std::string& title, const char* key, json value) {
    json c = page_base(1, title);
    c[key] = std::move(value);
    page("site/" + name + ".html", name, std::move(c));
  }

  // A page of the photos under one heading (a month, a tag), two folders
  // below the site's root: `name` is its template and the heading's member.
  void heading_page(const std::string& path, const char* name, const std::string& heading,
                    const std::vector<const Photo*>& photos) {
    json c = page_base(2, heading);
    c[name] = heading;
    c["photos"] = tiles(photos, 2);
    page(path, name, std::move(c));
  }

  void stream_pages() {
    // Sorted from the newest month down. "unknown" is greater than keys that start with a digit
    // and so comes first.
    std::map<std::string, std::vector<const Photo*>, std::greater<>> months;
    for (const Photo* p : stream_) months[month_key(*p)].push_back(p);
    json years = json::array();
    std::string year;
    for (const auto& [key, photos] : months) {
      // The descending keys keep the months of a year together, so a new year starts whenever the
      // first four characters change: "2024-05", "2024-01", "2023-12" give two years with two
      // months and one. "unknown" is cut to "unkn", hence that comparison.
      const std::string y = key.substr(0, 4);
      if (y != year) {
        years.push_back({{"year", y == "unkn" ? tr("不明") : y}, {"months", json::array()}});
        year = y;
      }
      const std::string shown = key == "unknown" ? tr("不明") : key;
      years.back()["months"].push_back(
          {{"href", "stream/" + key + ".html"}, {"month", shown}, {"count", photos.size()}});
      heading_page("site/stream/" + key + ".html", "month", shown, photos);
    }
    top_page("stream", tr("フォトストリーム"), "years", std::move(years));
  }

  void album_pages() {
    top_page("albums", tr("アルバム"), "albums", album_tiles(1));
    for (const AlbumShown& a : albums_) {
      json p = page_base(2, a.album->title);
      p["title"] = a.album->title;
      p["description"] = site::clean_markup(a.album->description);
      // The album's id goes along as the list key, so that a photo opened from here is stepped
      // through within the album.
      p["photos"] = tiles(a.photos, 2, a.album->id);
      p["count"] = a.photos.size();
      page("site/album/" + a.album->id + ".html", "album", std::move(p));
    }
  }

  void collections_page() {
    top_page("collections", tr("コレクション"), "tree", collection_tree(backup_.collections, 1));
  }

  void tag_pages() {
    std::map<std::string, std::vector<const Photo*>> tags;
    for (const Photo* p : stream_)
      for (const std::string& t : p->tags) {
        // A photo's tags are handled one after another, so a tag repeated on the same photo finds
        // that photo at the end of the list and is not added twice.
        auto& list = tags[t];
        if (list.empty() || list.back() != p) list.push_back(p);
      }
    json all = json::array();
    for (const auto& [tag, photos] : tags) {
      // The page is named by the encoded tag, as a tag may hold characters a file name cannot:
      // "sea side" becomes "sea_20side". photo_page must use the same function for its links to
      // meet these files.
      const std::string file = site::file_word(tag);
      all.push_back({{"tag", tag}, {"href", "tag/" + file + ".html"}, {"count", photos.size()}});
      heading_page("site/tag/" + file + ".html", "tag", tag, photos);
    }
    top_page("tags", tr("タグ"), "tags", std::move(all));
  }

  void favourites_page() {
    top_page("favorites", tr("お気に入り"), "photos", tiles(favourites_, 1, "favorites"));
  }

  void map_page() {
    json dots = json::array();
    for (const Photo* p : shown_) {
      const json& geo = member(p->sidecar, "geo");
      const json& lat = member(geo, "latitude");
      const json& lon = member(geo, "longitude");
      // member() gives null for a missing "geo" and again for what is asked of that null, so this
      // one test covers a photo without a position.
      if (!lat.is_number() || !lon.is_number()) continue;
      // Degrees become coordinates on a drawing 360 wide and 180 high, with the origin at the top
      // left and y growing southwards. Latitude 35 and longitude 139 give x 319.000 and y 55.000;
      // values out of range are moved to the edge.
      const double y = 90 - std::clamp(lat.get<double>(), -90.0, 90.0);
      const double x = std::clamp(lon.get<double>(), -180.0, 180.0) + 180;
      char cx[32], cy[32];
      std::snprintf(cx, sizeof cx, "%.3f", x);
      std::snprintf(cy, sizeof cy, "%.3f", y);
      dots.push_back({{"x", cx},
                      {"y", cy},
                      {"href", "photo/" + p->id + ".html"},
                      {"title", p->title.empty() ? p->id : p->title}});
    }
    top_page("map", tr("地図"), "dots", std::move(dots));
  }

  // Where each photo stands in each list the photo pages step through.
  using Places = std::unordered_map<const Photo*, std::size_t>;
  // Spares each photo page a search through the whole list. If a photo stands in the list twice,
  // emplace keeps its first position.
  static Places places_in(const std::vector<const Photo*>& list) {
    Places out;
    for (std::size_t k = 0; k < list.size(); ++k) out.emplace(list[k], k);
    return out;
  }

  // The neighbours of `p` in `list`, as links from a photo page.
  static json neighbours(const std::vector<const Photo*>& list, const Places& places,
                         const Photo& p, const std::string& key, const std::string& title) {
    // null when the photo is not in the list. For A, B, C the page of B gets A as "prev" and C as
    // "next", while A has no "prev" and C no "next". The links need no folder, as photo pages
    // stand side by side.
    const auto at = places.find(&p);
    if (at == places.end()) return nullptr;
    const auto it = list.begin() + static_cast<std::ptrdiff_t>(at->second);
    const std::string hash = key == "stream" ? "" : "#in=" + key;
    json n = {{"key", key}, {"title", title}, {"prev", nullptr}, {"next", nullptr}};
    if (it != list.begin()) n["prev"] = (*std::prev(it))->id + ".html" + hash;
    if (std::next(it) != list.end()) n["next"] = (*std::next(it))->id + ".html" + hash;
    return n;
  }

  // Gives null for a part that is missing, so the template can skip it. Entries that are not
  // objects are left out before `item` sees them, and "any" tells whether something remains.
  json social(const json& part, const std::function<json(const json&)>& item) const {
    if (!part.is_object()) return nullptr;
    json items = json::array();
    if (part.contains("items") && part["items"].is_array())
      for (const json& i : part["items"])
        if (i.is_object()) items.push_back(item(i));
    return {{"state", text_of(part, "state")}, {"items", items}, {"any", !items.empty()}};
  }

  void photo_page(const Photo& p) {
    const json& s = p.sidecar;
    json c = page_base(2, p.title.empty() ? p.id : p.title);
    c["id"] = p.id;
    c["title"] = p.title;
    c["alt"] = p.title.empty() ? p.id : p.title;
    c["description"] = site::clean_markup(text_of(s, "description"));
    c["taken"] = taken_text(s);
    const auto uploaded = p.uploaded;
    c["uploaded"] =
        uploaded ? json(utc_text(*uploaded, "%Y-%m-%d %H:%M UTC").value_or("")) : json(nullptr);

    const auto pic = pictures_.find(p.id);
    // A named local, because `pics` is only a reference and needs something to refer to for the
    // rest of the function.
    const Pictures none;
    const Pictures& pics = pic == pictures_.end() ? none : pic->second;
    if (p.image) {
      const std::string src =
          pics.display.empty() ? file_href(p.image->path, 2) : "../" + pics.display;
      c["image"] = {{"src", src}, {"width", pics.width}, {"height", pics.height}};
      if (pics.width > 0 && pics.height > 0) {
        // Scales the longer side down to 500 and never enlarges: 4000 x 3000 gives 0.125 and a
        // frame of 500 x 375, while 400 x 300 keeps its size. Notes carry coordinates in this
        // frame.
        const double scale = std::min(1.0, kNoteFrame / std::max(pics.width, pics.height));
        c["frame"] = {{"w", std::to_string(std::lround(pics.width * scale))},
                      {"h", std::to_string(std::lround(pics.height * scale))}};
      }
    }
    if (p.movie) {
      // The still image serves as the poster of a video. Its address has to be read before "image"
      // is erased below, which leaves the page with one of the two and not both.
      c["video"] = {{"src", file_href(p.movie->path, 2)},
                    {"poster", p.image ? json(c["image"]["src"]) : json(nullptr)}};
      c.erase("image");
    }

    // Tag pages are made from the stream only, so a favourite's tags are shown without a link.
    json tags = json::array();
    for (const std::string& t : p.tags)
      if (!p.favourite)
        tags.push_back({{"tag", t}, {"href", "../tag/" + site::file_word(t) + ".html"}});
      else
        tags.push_back({{"tag", t}, {"href", nullptr}});
    c["has_tags"] = !tags.empty();
    c["tags"] = tags;
    json albums = json::array();
    if (const auto it = albums_of_.find(p.id); it != albums_of_.end())
      for (const AlbumShown* a : it->second)
        albums.push_back(
            {{"title", a->album->title}, {"href", "../album/" + a->album->id + ".html"}});
    c["has_albums"] = !albums.empty();
    c["albums"] = albums;

    const json& licence = member(s, "license");
    if (licence.is_object()) {
      // The address is linked only when it is http or https. The licence's id stands in for a
      // missing name.
      const std::string url = text_of(licence, "url");
      c["licence"] = {{"name", text_of(licence, "name").empty() ? text_of(licence, "id")
                                                                : text_of(licence, "name")},
                      {"url", web_address(url) ? json(url) : json(nullptr)}};
    }
    for (const char* key : {"privacy", "safety"})
      if (member(s, key).is_string()) c[key] = s[key];
    const json& geo = member(s, "geo");
    // Both numbers are checked before geo is indexed: on a const json, operator[] with a missing
    // key is undefined behaviour.
    if (member(geo, "latitude").is_number() && member(geo, "longitude").is_number()) {
      char lat[32], lon[32];
      std::snprintf(lat, sizeof lat, "%.6f", geo["latitude"].get<double>());
      std::snprintf(lon, sizeof lon, "%.6f", geo["longitude"].get<double>());
      c["geo"] = {{"lat", lat},
                  {"lon", lon},
                  {"osm", std::string("https://www.openstreetmap.org/?mlat=") + lat +
                              "&mlon=" + lon + "#map=15/" + lat + "/" + lon}};
      const json& where = member(s, "location");
      std::string names;
      // From the narrowest to the widest, skipping what is missing: a locality "Kyoto" and a
      // country "Japan" alone give "Kyoto, Japan".
      for (const char* part : {"neighbourhood", "locality", "county", "region", "country"}) {
        const std::string n = text_of(where, part);
        if (n.empty()) continue;
        names += (names.empty() ? "" : ", ") + n;
      }
      if (!names.empty()) c["geo"]["names"] = names;
    }
    if (member(s, "views").is_number_integer()) c["views"] = s["views"];

    c["comments"] = social(member(s, "comments"), [](const json& i) {
      const json& author = member(i, "author");
      const std::string link = text_of(i, "permalink");
      return json{{"author", text_of(author, "real_name").empty() ? text_of(author, "name")
                                                                  : text_of(author, "real_name")},
                  {"date", text_of(i, "date")},
                  {"text", site::clean_markup(text_of(i, "text"))},
                  {"permalink", web_address(link) ? json(link) : json(nullptr)}};
    });
    c["notes"] = social(member(s, "notes"), [](const json& i) {
      const json& box = member(i, "box");
      // Coordinates are cut to whole pixels, 12.7 to "12", and a missing or non-numeric one
      // becomes "0".
      const auto n = [&](const char* k) {
        const json& v = member(box, k);
        return v.is_number() ? std::to_string(v.get<long long>()) : std::string("0");
      };
      return json{{"author", text_of(member(i, "author"), "name")},
                  {"text", site::clean_markup(text_of(i, "text"))},
                  {"x", n("x")},
                  {"y", n("y")},
                  {"w", n("w")},
                  {"h", n("h")}};
    });
    c["people"] = social(member(s, "people"), [](const json& i) {
      return json{
          {"name", text_of(i, "real_name").empty() ? text_of(i, "name") : text_of(i, "real_name")}};
    });
    c["faves"] = social(member(s, "faves"), [](const json& i) {
      return json{
          {"name", text_of(i, "real_name").empty() ? text_of(i, "name") : text_of(i, "real_name")},
          {"date", text_of(i, "date")}};
    });
    // Counts the entries listed on the page, not a total given elsewhere in the sidecar.
    if (c["faves"].is_object()) c["fave_count"] = c["faves"]["items"].size();

    json files = json::array();
    for (const site::SavedRef& f : p.files)
      files.push_back({{"label", f.label.empty() ? f.path : f.label},
                       {"href", file_href(f.path, 2)},
                       {"bytes", f.bytes}});
    c["files"] = files;
    const std::string page_url = text_of(s, "page");
    if (web_address(page_url)) c["page"] = page_url;

    json nav = json::array();
    // A favourite is stepped through among the favourites alone. Other photos get the stream first
    // and then one entry for each album they are in, keyed by the album's id to match the fragment
    // its tiles use.
    if (p.favourite) {
      nav.push_back(neighbours(favourites_, favourite_places_, p, "favorites", tr("お気に入り")));
    } else {
      nav.push_back(neighbours(stream_, stream_places_, p, "stream", tr("フォトストリーム")));
      if (const auto it = albums_of_.find(p.id); it != albums_of_.end())
        for (const AlbumShown* a : it->second)
          nav.push_back(neighbours(a->photos, a->places, p, a->album->id, a->album->title));
    }
    c["nav"] = nav;
    page("site/photo/" + p.id + ".html", "photo", std::move(c));
  }

  // An album as the site shows it: `album` points into backup_, `photos` holds just the photos
  // that are shown, and `places` gives each one's position in `photos`.
  struct AlbumShown {
    const site::Album* album;
    std::vector<const Photo*> photos;
    Places places;
  };

  const SiteOptions& options_;
  Gui& gui_;
  fs::path source_, out_, site_, data_;
  std::map<std::string, std::string> templates_, statics_;
  std::map<std::string, std::unique_ptr<mu::mustache>> compiled_;
  json labels_;
  std::string base_digest_;
  // Owns the photos and albums that the pointers in the members below lead to, so it must not be
  // changed once select_photos has run.
  Backup backup_;
  std::unordered_map<std::string, const Photo*> by_id_;
  std::vector<const Photo*> shown_, stream_, favourites_;
  std::vector<AlbumShown> albums_;
  Places stream_places_, favourite_places_;
  std::unordered_map<std::string, std::vector<const AlbumShown*>> albums_of_;
  std::unordered_map<std::string, Pictures> pictures_;
  // What the last build recorded, and what this one puts out or keeps. An image or page absent
  // from new_ does not belong to the finished site.
  Manifest old_, new_;
  SiteResult result_;
};

}  // namespace

std::string site_data_folder() {
  const std::string program = program_folder();
  if (program.empty()) return "";
  // The build tree keeps it beside the programs, and its test programs one
  // folder below them.
  for (const fs::path& folder :
       {fs::path(program) / "site", fs::path(program) / kSiteDirFromProgram,
        fs::path(program) / ".." / "site"}) {
    std::error_code ec;
    if (fs::exists(folder / "templates" / "layout.mustache", ec))
      return folder.lexically_normal().string();
  }
  return "";
}

SiteResult build_site(const std::string& folder, const SiteOptions& options, Gui& gui) {
  Builder builder(folder, options, gui);
  return builder.run();
}

// Looks at the folder itself and its direct subfolders, no deeper. Symbolic links are not
// followed, and the folders a build writes into are passed over by name. A folder that does not
// exist gives an empty list.
std::vector<std::string> site_sources(const std::string& down_folder) {
  std::vector<std::string> out;
  const fs::path root = down_folder.empty() ? fs::path(".") : fs::path(down_folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  if (site::holds_sidecars(root.string())) out.push_back(root.string());
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec) && it->path().filename() != "site" &&
        it->path().filename() != "site-public")
      subs.push_back(it->path());
  // Directory iteration has no fixed order; sorting makes the builds run in the same order each
  // time.
  std::sort(subs.begin(), subs.end());
  for (const fs::path& sub : subs)
    if (site::holds_sidecars(sub.string())) out.push_back(sub.string());
  return out;
}

// Errors end here as messages, so a site that cannot be built does not make the backup before it
// fail.
void site_after_backup(const std::string& folder, Gui& gui) {
  if (settings().site == 0 || run_stopped()) return;
  try {
    if (!site::holds_sidecars(folder)) return;
    // The temporary options live until the end of this full expression, which is long enough for
    // the Builder that refers to them.
    const SiteResult r = build_site(folder, SiteOptions{}, gui);
    gui.mes(tr("サイトを作りました: {1}（写真{2}枚、{3}個のファイルを更新）", r.index, r.photos,
               static_cast<long long>(r.written.size())),
            1);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

// Returns how many folders were built. An error in one folder is reported and the next is still
// tried; a stop is noticed between folders.
int build_sites(const std::string& down_folder, const SiteOptions& options, Gui& gui) {
  int built = 0;
  for (const std::string& folder : site_sources(down_folder)) {
    if (run_stopped()) break;
    try {
      const SiteResult r = build_site(folder, options, gui);
      gui.mes(tr("サイトを作りました: {1}（写真{2}枚、{3}個のファイルを更新）", r.index, r.photos,
                 static_cast<long long>(r.written.size())),
              1);
      ++built;
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
  if (built == 0 && !run_stopped())
    gui.mes(tr("サイトを作るバックアップ（JSON のメタデータ）がありません。"), 1);
  return built;
}

}  // namespace quillaby
