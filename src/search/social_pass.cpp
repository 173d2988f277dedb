/*
 * Fetches comments, notes, tagged people and faves and merges them into the photos' JSON sidecars,
 * in a pass of its own after the lists are walked. During the walk, with_social notes a photo once
 * its sidecar is on disk, in memory and, when it is on, in the catalogue. Then with_social_pass
 * calls run_pass, which adds what earlier runs left pending, has ask_photo make the calls, merges
 * the result and tells the catalogue last. The notes live in one process-wide SocialRun, guarded
 * by its lock and emptied before and after each outermost with_social_pass.
 */
#include "search/social_pass.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "account/sign_in.h"
#include "catalog/catalog.h"
#include "core/clock_text.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/text.h"
#include "core/url.h"
#include "download/sidecar.h"
#include "download/social_merge.h"
#include "search/request.h"
#include "search/source_sync.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// No photo has more faves than this many pages hold; a list that says it
// goes on further is cut there.
constexpr long long kMostFavePages = 10000;

// A member given as text or as a number, as text; null otherwise.
ordered_json text_at(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto m = object.find(name);
  if (m == object.end()) return nullptr;
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number()) return m->dump();
  return nullptr;
}

// A whole number given as a number or as digits; none otherwise.
std::optional<long long> whole_at(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto m = object.find(name);
  if (m == object.end()) return std::nullopt;
  if (m->is_number_integer()) return m->get<long long>();
  if (m->is_string()) return parse_whole(m->get_ref<const std::string&>());
  return std::nullopt;
}

// Unix seconds given as text or a number, as the sidecars write a time.
ordered_json time_at(const json& object, const char* name) {
  const auto seconds = whole_at(object, name);
  if (!seconds) return nullptr;
  const auto text = utc_text(*seconds);
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// A box drawn on the photo, in whole pixels; null unless all four are there.
ordered_json box_at(const json& object) {
  const auto x = whole_at(object, "x"), y = whole_at(object, "y");
  const auto w = whole_at(object, "w"), h = whole_at(object, "h");
  if (!x || !y || !w || !h) return nullptr;
  return {{"x", *x}, {"y", *y}, {"w", *w}, {"h", *h}};
}

// `answer`.`member`.`list` as an array: an answer that has no such entries
// leaves the list out.
const json& list_in(const json& answer, const char* member, const char* list) {
  // Static because the function returns a reference. Otherwise the reference points into `answer`,
  // which must outlive its use.
  static const json kNone = json::array();
  const json& m = answer_member(answer, member);
  if (!m.is_object())
    throw ParseError(std::string("photo service answer: ") + member + " is not an object");
  const auto l = m.find(list);
  if (l == m.end()) return kNone;
  if (!l->is_array())
    throw ParseError(std::string("photo service answer: ") + member + "." + list +
                     " is not an array");
  return *l;
}

const json& info_photo(const json& info) {
  const json& photo = answer_member(info, "photo");
  if (!photo.is_object()) throw ParseError("photo service answer: photo is not an object");
  return photo;
}

std::optional<long long> count_at(const json& photo, const char* name) {
  const auto n = whole_at(photo, name);
  // A negative count is read as unknown, so the part is asked for rather than taken as empty.
  if (n && *n < 0) return std::nullopt;
  return n;
}

// Each person of `answer`.`member`.person: id, name and real name, then
// `last_key` (a tag's box, a fave's date).
ordered_json person_items(const json& answer, const char* member, const char* last_key,
                          const std::function<ordered_json(const json&)>& last) {
  ordered_json items = ordered_json::array();
  for (const json& p : list_in(answer, member, "person")) {
    if (!p.is_object()) continue;
    items.push_back({{"id", text_at(p, "nsid")},
                     {"name", text_at(p, "username")},
                     {"real_name", text_at(p, "realname")},
                     {last_key, last(p)}});
  }
  return items;
}

enum class Outcome { ok, not_found, denied };

const char* state_text(Outcome s) {
  switch (s) {
    case Outcome::ok:
      return "ok";
    case Outcome::not_found:
      return "not found";
    case Outcome::denied:
      return "permission denied";
  }
  return "ok";
}

// The form a part has in the sidecar: its state and its items. A part that was refused keeps an
// empty list, so the state is what tells it from a part that has no entries.
ordered_json part(Outcome state, ordered_json items = ordered_json::array()) {
  return {{"state", state_text(state)}, {"items", std::move(items)}};
}

// One call's outcome: an answer, a part the service withholds, or a
// failure already reported (or a Stop).
struct Asked {
  Outcome state = Outcome::ok;
  json answer;
  bool failed = false;
};

// The service's codes for a photo it no longer shows and for a part its
// owner withholds.
constexpr int kNotFound = 1;
constexpr int kDenied = 2;

Asked ask(const char* method, const std::string& params, Gui& gui) {
  const std::string body = fetch_answer(method_request(method, params), gui, CallKind::lookup);
  Asked out;
  // An empty body is how fetch_answer shows that no answer came.
  if (body.empty()) {
    out.failed = true;
  } else if (is_fail_answer(body, kNotFound)) {
    out.state = Outcome::not_found;
  } else if (is_fail_answer(body, kDenied)) {
    out.state = Outcome::denied;
  } else {
    // A stat:fail answer with some other code also lands here with state ok. The item readers then
    // find their member absent, and answer_member throws with the service's code and message.
    out.answer = parse_answer(body);
  }
  return out;
}

// What one photo's calls brought.
struct PhotoParts {
  ordered_json parts = ordered_json::object();
  bool taken_unknown = false;
  bool gone = false;
  // Counts parts, not photos: when getInfo is denied and both notes and people are wanted, this
  // rises by 2.
  long long withheld = 0;
};

// What one photo's parts bring; none when a call failed (reported), so the
// photo stays noted for the next run. Throws ParseError for an answer that
// holds no part.
std::optional<PhotoParts> ask_photo(const SocialPhoto& photo, const SocialParts& parts, Gui& gui) {
  const std::string params = "&photo_id=" + encode_component(photo.photo_id);
  PhotoParts out;
  // Stores a part and keeps `gone` and `withheld` in step with its state. Once `gone` is set, the
  // later parts are filled in without a call.
  const auto tell = [&out](const char* key, Outcome state, ordered_json value) {
    if (state == Outcome::not_found) out.gone = true;
    if (state == Outcome::denied) ++out.withheld;
    out.parts[key] = std::move(value);
  };
  // One call for one part; false when it failed.
  const auto ask_part = [&](const char* key, const char* method,
                            ordered_json (*items)(const json&)) {
    const Asked a = ask(method, params, gui);
    if (a.failed) return false;
    tell(key, a.state,
         part(a.state, a.state == Outcome::ok ? items(a.answer) : ordered_json::array()));
    return true;
  };

  if (parts.comments) {
    // Only a count known to be zero saves the call. An unknown count is asked for.
    if (photo.comments && *photo.comments == 0) {
      tell("comments", Outcome::ok, part(Outcome::ok));
    } else if (!ask_part("comments", "flickr.photos.comments.getList", comment_items)) {
      return std::nullopt;
    }
  }

  if (parts.needs_info()) {
    Asked info;
    // Stands in for the answer when the comments call already found the photo gone: getInfo is
    // skipped, and notes and people are written as not found.
    info.state = Outcome::not_found;
    if (!out.gone) {
      info = ask("flickr.photos.getInfo", params, gui);
      if (info.failed) return std::nullopt;
    }
    const bool ok = info.state == Outcome::ok;
    if (parts.notes) {
      ordered_json notes = {{"state", state_text(info.state)},
                            {"frame", "500px"},
                            {"items", ok ? note_items(info.answer) : ordered_json::array()}};
      tell("notes", info.state, std::move(notes));
    }
    // These members are set only from an answer getInfo gave. Without one they are left out of the
    // parts altogether, not set to null.
    if (ok) {
      out.parts["has_people"] = info_has_people(info.answer);
      out.parts["location"] = info_location(info.answer);
      out.taken_unknown = info_taken_unknown(info.answer);
    }
    if (parts.people) {
      if (!ok) {
        // Who is tagged is asked only of a photo getInfo shows.
        tell("people", info.state, part(info.state));
      } else if (!info_has_people(info.answer)) {
        tell("people", Outcome::ok, part(Outcome::ok));
      } else if (!ask_part("people", "flickr.photos.people.getList", people_items)) {
        return std::nullopt;
      }
    }
  }

  if (parts.faves) {
    // `gone` is already set here, so the part is stored directly and nothing more needs counting.
    if (out.gone) {
      out.parts["faves"] = part(Outcome::not_found);
    } else if (photo.faves && *photo.faves == 0) {
      tell("faves", Outcome::ok, part(Outcome::ok));
    } else {
      ordered_json items = ordered_json::array();
      Outcome state = Outcome::ok;
      // Asks page after page until one is empty, gives no page count, or is the last: with pages =
      // 3, the calls for pages 1 and 2 go on and page 3 ends the loop. The empty-page test also
      // ends a list whose page count is too high.
      for (long long page = 1; page <= kMostFavePages; ++page) {
        const Asked a = ask(
            "flickr.photos.getFavorites",
            params + "&per_page=" + std::to_string(kFavesPerPage) + "&page=" + std::to_string(page),
            gui);
        // Gives up the whole photo, including the parts already fetched, so a list cut short by a
        // failure never reaches the sidecar as a full one.
        if (a.failed) return std::nullopt;
        if (a.state != Outcome::ok) {
          state = a.state;
          // A refusal on a later page drops the entries of the earlier ones: a part whose state is
          // not ok has no items.
          items = ordered_json::array();
          break;
        }
        const ordered_json got = fave_items(a.answer);
        for (const auto& f : got) items.push_back(f);
        const auto pages = whole_at(answer_member(a.answer, "photo"), "pages");
        if (got.empty() || !pages || page >= *pages) break;
      }
      tell("faves", state, part(state, std::move(items)));
    }
  }

  ordered_json last = nullptr;
  if (photo.last_update)
    if (const auto t = utc_text(*photo.last_update)) last = *t;
  // The list's update time that these parts belong to, or null when the list gave none that can be
  // written as a time.
  out.parts["social_last_update"] = last;
  return out;
}

// The request's photos to ask for, and the catalogue they are noted in.
struct SocialRun {
  // Guards the members below. Functions of this struct do not take it themselves, so their callers
  // must hold it.
  std::mutex lock;
  // How many with_social_pass calls are under way, one inside another. Only the outermost clears
  // the notes and runs the pass.
  int depth = 0;
  std::vector<SocialPhoto> noted;
  std::vector<std::string> paths;  // each noted photo's sidecar, as written
  // Photo id to its position in both `noted` and `paths`, which must therefore grow and change
  // together.
  std::unordered_map<std::string, std::size_t> index;
  std::unique_ptr<Catalog> catalog;
  bool catalog_tried = false;

  void clear() {
    noted.clear();
    paths.clear();
    index.clear();
    catalog.reset();
    catalog_tried = false;
  }
  // The catalogue, opened once per pass; none when it is off or failing
  // (reported once).
  Catalog* catalogue(Gui& gui) {
    if (!catalog_tried) {
      // Set before the attempt, so a catalogue that fails to open is not tried again for each
      // photo.
      catalog_tried = true;
      if (catalog_enabled()) {
        try {
          catalog = std::make_unique<Catalog>(catalog_options().path);
        } catch (...) {
          QB_ERROR_MES(gui);
        }
      }
    }
    return catalog.get();
  }
};

SocialRun& social_run() {
  static SocialRun r;
  return r;
}

// Notes a photo for the pass, unless its sidecar is missing or the catalogue shows that nothing
// has changed since it was last asked.
void note_photo(const json& photo, const std::vector<SavedFile>& files, Gui& gui) {
  const SocialParts parts = SocialParts::asked();
  if (!parts.any() || !photo.is_object()) return;
  const auto path = json_sidecar_path(photo, files);
  std::error_code ec;
  // The parts are merged into an existing sidecar, so without one there is nothing to ask for.
  if (!path || !fs::is_regular_file(*path, ec)) return;
  SocialPhoto p;
  p.photo_id = member_text(photo.at("id"), "id");
  // The catalogue gets the relative path, which run_pass later joins to the local folder set at
  // that time. `paths` keeps the full one for this request.
  p.sidecar = relative_path(*path);
  p.parts = parts.words();
  p.last_update = whole_at(photo, "lastupdate");
  p.comments = count_at(photo, "count_comments");
  p.faves = count_at(photo, "count_faves");

  SocialRun& r = social_run();
  std::lock_guard<std::mutex> hold(r.lock);
  if (Catalog* c = r.catalogue(gui)) {
    const auto done = c->social_done(p.photo_id);
    // Skipped only when the update times are known and equal and the recorded parts cover those
    // wanted now. With "comments,faves" recorded, wanting only comments skips the photo, while
    // wanting comments and notes asks again.
    if (done && p.last_update && done->last_update == p.last_update && parts.within(done->parts))
      return;
    // Noted in the catalogue before the calls are made, so a run that ends early leaves the photo
    // for a later one.
    c->social_wanted(p);
  }
  // A photo met twice in one request, in two albums for example, keeps one entry with the latest
  // values and is asked for once.
  if (const auto it = r.index.find(p.photo_id); it != r.index.end()) {
    r.noted[it->second] = p;
    r.paths[it->second] = *path;
  } else {
    r.index[p.photo_id] = r.noted.size();
    r.noted.push_back(p);
    r.paths.push_back(*path);
  }
}

void run_pass(Gui& gui) {
  SocialRun& r = social_run();
  const SocialParts parts = SocialParts::asked();
  std::vector<SocialPhoto> photos;
  std::vector<std::string> paths;
  Catalog* catalog = nullptr;
  {
    // Held only while the notes are copied. The calls below can take minutes and run without it.
    std::lock_guard<std::mutex> hold(r.lock);
    if (!parts.any() || run_stopped()) return;
    catalog = r.catalogue(gui);
    photos = r.noted;
    paths = r.paths;
    // What an earlier run noted and did not finish.
    if (catalog) {
      try {
        for (SocialPhoto& p : catalog->social_pending()) {
          // This request's own note is the fresher one and is already in `photos`. Taking the
          // pending one too would ask for the photo twice.
          if (r.index.count(p.photo_id)) continue;
          std::string path = disk_path_of(settings().local_folder, p.sidecar);
          std::error_code ec;
          // The sidecar is not where the catalogue says, so the photo is passed over and its
          // pending note is left alone.
          if (!fs::is_regular_file(path, ec)) continue;
          photos.push_back(std::move(p));
          paths.push_back(std::move(path));
        }
      } catch (...) {
        QB_ERROR_MES(gui);
      }
    }
  }
  if (photos.empty()) return;

  long long calls = 0;
  // An estimate: it goes by the counts the lists gave, and tagged people are counted for each
  // photo although they are asked for only when getInfo says there are some.
  for (const SocialPhoto& p : photos) calls += social_calls(parts, p.comments, p.faves);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           pacing().time_for(static_cast<std::size_t>(calls)))
                           .count();
  // Rounded up to whole minutes, and at least 1 when there is a call to make: 61 seconds give (61
  // + 59) / 60 = 2, 60 seconds give 1, and 0 seconds give 1.
  const long long minutes = calls == 0 ? 0 : std::max<long long>(1, (seconds + 59) / 60);
  gui.mes(tr("コメントなど: {1} 枚の写真に {2} 回の問い合わせ（約 {3} 分）",
             grouped_digits(static_cast<long long>(photos.size())), grouped_digits(calls),
             grouped_digits(minutes)),
          1);

  long long written = 0, gone = 0, withheld = 0;
  const std::string words = parts.words();
  for (std::size_t k = 0; k < photos.size(); ++k) {
    // Photos not reached are not recorded as done, so with the catalogue on they stay pending.
    if (run_stopped()) break;
    const SocialPhoto& p = photos[k];
    try {
      const auto got = ask_photo(p, parts, gui);
      // A call failed and was reported. Neither the sidecar nor the catalogue is touched, so the
      // photo stays pending.
      if (!got) continue;
      merge_social_parts(paths[k], got->parts, got->taken_unknown);
      // Only once the sidecar holds them: a kill before this line asks again.
      if (catalog) catalog->social_record(p.photo_id, words, p.last_update);
      ++written;
      if (got->gone) ++gone;
      withheld += got->withheld;
    } catch (const SignInRejected&) {
      throw;  // the whole run ends
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
  gui.mes(tr("コメントなど: {1} 枚の写真の情報を書きました（見つからない写真 {2} 枚、"
             "見せてもらえない部分 {3} 件）",
             grouped_digits(written), grouped_digits(gone), grouped_digits(withheld)),
          1);
  // A Stop during the pass ends the request as one during its lists does.
  if (run_stopped()) end_stopped(gui);
}

}  // namespace

SocialParts SocialParts::asked() {
  const Settings& s = settings();
  SocialParts p;
  // The parts have no place but the JSON sidecar, so without it nothing is asked for, whatever the
  // social settings say.
  if (!s.metadata_json) return p;
  p.comments = s.social_comments;
  p.notes = s.social_notes;
  p.people = s.social_people;
  p.faves = s.social_faves;
  return p;
}

// The order is fixed, so the same choice always gives the same text in the catalogue.
std::vector<std::string> SocialParts::word_list() const {
  std::vector<std::string> out;
  if (comments) out.emplace_back("comments");
  if (notes) out.emplace_back("notes");
  if (people) out.emplace_back("people");
  if (faves) out.emplace_back("faves");
  return out;
}

std::string SocialParts::words() const {
  std::string out;
  for (const std::string& w : word_list()) out += (out.empty() ? "" : ",") + w;
  return out;
}

bool SocialParts::within(const std::string& recorded) const {
  // Commas on both sides make the search match whole words only: "comments,faves" becomes
  // ",comments,faves,", in which ",faves," is found and ",fave," would not be. With no parts
  // wanted the result is true.
  const std::string wrapped = "," + recorded + ",";
  for (const std::string& w : word_list())
    if (wrapped.find("," + w + ",") == std::string::npos) return false;
  return true;
}

// The calls one photo is expected to cost, following the choices ask_photo makes. With comments
// known to be 0, faves unknown, and notes, people and faves wanted, that is 0 + 1 + 1 + 1 = 3.
long long social_calls(const SocialParts& parts, std::optional<long long> comments,
                       std::optional<long long> faves) {
  long long calls = 0;
  if (parts.comments && (!comments || *comments > 0)) ++calls;
  if (parts.needs_info()) ++calls;
  if (parts.people) ++calls;
  // Faves are counted in pages, rounded up: one fave more than kFavesPerPage takes two calls. An
  // unknown count is taken as one page.
  if (parts.faves && (!faves || *faves > 0))
    calls += faves ? (*faves + kFavesPerPage - 1) / kFavesPerPage : 1;
  return calls;
}

ordered_json comment_items(const json& answer) {
  ordered_json items = ordered_json::array();
  for (const json& c : list_in(answer, "comments", "comment")) {
    // An entry of another kind is passed over, so it does not cost the photo its other comments.
    if (!c.is_object()) continue;
    items.push_back({{"id", text_at(c, "id")},
                     {"author",
                      {{"id", text_at(c, "author")},
                       {"name", text_at(c, "authorname")},
                       {"real_name", text_at(c, "realname")}}},
                     {"date", time_at(c, "datecreate")},
                     {"text", text_at(c, "_content")},
                     {"permalink", text_at(c, "permalink")}});
  }
  return items;
}

ordered_json note_items(const json& info) {
  ordered_json items = ordered_json::array();
  const json& photo = info_photo(info);
  const auto notes = photo.find("notes");
  // No notes is a normal answer and gives an empty list. The check for "note" must also come
  // before the [] below, which on a const object requires the key to exist.
  if (notes == photo.end() || !notes->is_object() || !notes->contains("note")) return items;
  const json& list = (*notes)["note"];
  if (!list.is_array()) throw ParseError("photo service answer: photo.notes.note is not an array");
  for (const json& n : list) {
    if (!n.is_object()) continue;
    items.push_back({{"id", text_at(n, "id")},
                     {"author", {{"id", text_at(n, "author")}, {"name", text_at(n, "authorname")}}},
                     {"box", box_at(n)},
                     {"text", text_at(n, "_content")}});
  }
  return items;
}

ordered_json people_items(const json& answer) {
  return person_items(answer, "people", "box", box_at);
}

ordered_json fave_items(const json& answer) {
  // This answer holds its people under "photo", and each entry's date is the time of the fave.
  return person_items(answer, "photo", "date",
                      [](const json& p) { return time_at(p, "favedate"); });
}

bool info_has_people(const json& info) {
  const json& photo = info_photo(info);
  const auto people = photo.find("people");
  // whole_at takes 1 and "1" alike. A missing or unreadable value gives an empty optional, which
  // is not equal to 1, so the result is then false.
  return people != photo.end() && whole_at(*people, "haspeople") == 1;
}

// The five names are always present in the result, null where the answer has no text for them, so
// a reader of the sidecar need not test for the keys.
ordered_json info_location(const json& info) {
  const json& photo = info_photo(info);
  const auto loc = photo.find("location");
  ordered_json out = ordered_json::object();
  for (const char* name : {"neighbourhood", "locality", "county", "region", "country"}) {
    ordered_json value = nullptr;
    if (loc != photo.end() && loc->is_object())
      if (const auto m = loc->find(name); m != loc->end()) {
        // A place name comes either as an object with its text in _content or as plain text. An
        // empty one is turned into null below.
        value = m->is_object() ? text_at(*m, "_content") : text_at(*loc, name);
        if (value == "") value = nullptr;
      }
    out[name] = value;
  }
  return out;
}

bool info_taken_unknown(const json& info) {
  const json& photo = info_photo(info);
  const auto dates = photo.find("dates");
  return dates != photo.end() && whole_at(*dates, "takenunknown") == 1;
}

PhotoSource with_social(const PhotoSource& source) {
  if (!SocialParts::asked().any()) return source;
  PhotoSource hooked = source;
  hooked.photo_saved = [own = source.photo_saved](const json& photo,
                                                  const std::vector<SavedFile>& files, Gui& gui) {
    // Runs first because note_photo needs the JSON sidecar on disk, so the sidecar step has to be
    // part of the source given here. It stands outside the try: if it throws, the photo is not
    // noted and the error goes on to the caller.
    if (own) own(photo, files, gui);
    try {
      note_photo(photo, files, gui);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  };
  return hooked;
}

void with_social_pass(Gui& gui, const std::function<void()>& walk) {
  SocialRun& r = social_run();
  bool outer = false;
  {
    // Released before walk() runs, because note_photo takes the same mutex during the walk and
    // would otherwise block.
    std::lock_guard<std::mutex> hold(r.lock);
    outer = r.depth++ == 0;
    if (outer) r.clear();
  }
  // Whatever ends the walk, the next request starts with nothing noted.
  struct Leave {
    SocialRun& r;
    bool outer;
    // Runs after run_pass has returned or thrown, so the catalogue pointer that the pass holds
    // stays valid until the pass is over.
    ~Leave() {
      std::lock_guard<std::mutex> hold(r.lock);
      --r.depth;
      if (outer) r.clear();
    }
  } leave{r, outer};
  // If the walk throws, the pass is not run. What was noted is then left only in the catalogue, if
  // it is on.
  walk();
  if (outer) run_pass(gui);
}

}  // namespace quillaby
