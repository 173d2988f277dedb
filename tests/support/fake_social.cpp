/*
 * Stands in for the social side of the photo service. Builders make single JSON entries for a
 * FakeSocialPhoto, and serve_social installs four handlers that answer from one read-only map of
 * those photos. Each handler asks photo_for first and returns the failure it filled in, or else
 * shapes the photo's data into a reply. The pacing clock at the end is independent of all this.
 */
#include "fake_social.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace quillaby::test {

namespace {

using nlohmann::json;
using Params = FakeService::Params;

std::string param(const Params& p, const char* key) {
  const auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

// An absent and an empty parameter both give the fallback. Text that does not begin with a number
// makes std::stoll throw.
long long number_param(const Params& p, const char* key, long long fallback) {
  const std::string v = param(p, key);
  return v.empty() ? fallback : std::stoll(v);
}

using Photos = std::map<std::string, FakeSocialPhoto>;

// The photo a request names, or the failure the service gives for it.
const FakeSocialPhoto* photo_for(const Photos& photos, const Params& p, const char* method,
                                 json& failure) {
  const auto it = photos.find(param(p, "photo_id"));
  if (it == photos.end()) {
    failure = fake_fail(1, "Photo not found");
    return nullptr;
  }
  // Failures are keyed by full method name, so one photo can refuse getInfo and still list its
  // comments. An unknown photo has already been answered above.
  if (const auto f = it->second.fail.find(method); f != it->second.fail.end()) {
    // Only the wording depends on code 2: an entry of 5 is passed on as code 5 with "Photo not
    // found".
    failure = fake_fail(f->second, f->second == 2 ? "Permission denied" : "Photo not found");
    return nullptr;
  }
  // Points into the caller's map, so it holds only while that map lives and keeps the entry.
  return &it->second;
}

// The id follows from the name alone, so a locality and a county of the same name share one
// place_id.
json place(const std::string& name) { return {{"_content", name}, {"place_id", "p" + name}}; }

}  // namespace

// All names derive from `author`: "ann" gives author "ann@N01" and realname "ann Real".
json fake_comment(const std::string& id, const std::string& author, const std::string& text,
                  long long date) {
  return {{"id", id},
          {"author", author + "@N01"},
          {"author_is_deleted", 0},
          {"authorname", author},
          {"iconserver", "30"},
          {"iconfarm", 1},
          {"datecreate", std::to_string(date)},
          {"permalink", "https://www.flickr.com/photos/someone/1/#comment" + id},
          {"path_alias", author},
          {"realname", author + " Real"},
          {"_content", text}};
}

// photo_id stays "0" whichever photo the note is put on.
json fake_note(const std::string& id, const std::string& author, int x, int y, int w, int h,
               const std::string& text) {
  return {{"id", id},
          {"photo_id", "0"},
          {"author", author + "@N01"},
          {"authorname", author},
          {"authorrealname", ""},
          {"authorispro", 0},
          {"x", std::to_string(x)},
          {"y", std::to_string(y)},
          {"w", std::to_string(w)},
          {"h", std::to_string(h)},
          {"_content", text}};
}

json fake_person(const std::string& nsid, bool box) {
  json p = {{"nsid", nsid},
            {"username", "user " + nsid},
            {"iconserver", "1"},
            {"iconfarm", 1},
            {"realname", "Real " + nsid},
            {"path_alias", nullptr},
            {"added_by", "12345678@N00"}};
  // Without a box the four keys are absent, not null or empty.
  if (box) {
    p["x"] = "12";
    p["y"] = "34";
    p["w"] = "56";
    p["h"] = "78";
  }
  return p;
}

json fake_fave(const std::string& nsid, long long date) {
  return {{"nsid", nsid},
          {"username", "fan " + nsid},
          {"realname", "Fan " + nsid},
          {"favedate", std::to_string(date)},
          {"iconserver", "0"},
          {"iconfarm", 0},
          {"contact", 0},
          {"friend", 0},
          {"family", 0}};
}

void serve_social(FakeService& service, Photos photos) {
  // The handlers share ownership of this const copy, so it outlives the call, and later changes to
  // the caller's map do not reach it.
  const auto all = std::make_shared<const Photos>(std::move(photos));

  service.set_method("flickr.photos.comments.getList", [all](const Params& p) {
    json failure;
    const FakeSocialPhoto* photo = photo_for(*all, p, "flickr.photos.comments.getList", failure);
    if (!photo) return failure;
    // The double braces matter: a single pair around two strings would make a JSON array instead
    // of an object.
    json member = {{"photo_id", param(p, "photo_id")}};
    // A photo without comments has no "comment" member at all.
    if (!photo->comments.empty()) member["comment"] = photo->comments;
    // The type is spelled out because a lambda cannot deduce its return type from a bare braced
    // list.
    return json{{"comments", member}, {"stat", "ok"}};
  });

  service.set_method("flickr.photos.getInfo", [all](const Params& p) {
    json failure;
    const FakeSocialPhoto* photo = photo_for(*all, p, "flickr.photos.getInfo", failure);
    if (!photo) return failure;
    // The comment count is taken from the list and sent as text, so three comments give "3".
    // haspeople comes from its own flag, not from the people list, so a test can make the two
    // disagree.
    json info = {{"id", param(p, "photo_id")},
                 {"secret", "abc"},
                 {"server", "srv"},
                 {"farm", 1},
                 {"dateuploaded", "1500000000"},
                 {"owner", {{"nsid", "12345678@N00"}, {"username", "owner"}}},
                 {"title", {{"_content", "a title"}}},
                 {"dates",
                  {{"posted", "1500000000"},
                   {"taken", "2017-07-14 02:40:00"},
                   {"takengranularity", 0},
                   {"takenunknown", photo->taken_unknown ? "1" : "0"},
                   {"lastupdate", photo->last_update}}},
                 {"comments", {{"_content", std::to_string(photo->comments.size())}}},
                 {"notes", {{"note", photo->notes}}},
                 {"people", {{"haspeople", photo->has_people ? 1 : 0}}},
                 {"tags", {{"tag", json::array()}}}};
    if (!photo->location.is_null()) info["location"] = photo->location;
    return json{{"photo", info}, {"stat", "ok"}};
  });

  service.set_method("flickr.photos.people.getList", [all](const Params& p) {
    json failure;
    const FakeSocialPhoto* photo = photo_for(*all, p, "flickr.photos.people.getList", failure);
    if (!photo) return failure;
    // Unlike comments, an empty list still appears here, as an empty "person" array with total 0.
    return json{{"people",
                 {{"total", photo->people.size()},
                  {"photo_width", 500},
                  {"photo_height", 375},
                  {"person", photo->people}}},
                {"stat", "ok"}};
  });

  service.set_method("flickr.photos.getFavorites", [all](const Params& p) {
    json failure;
    const FakeSocialPhoto* photo = photo_for(*all, p, "flickr.photos.getFavorites", failure);
    if (!photo) return failure;
    // Values outside 1 to 50 are pulled to the nearer end: 500 becomes 50 and 0 becomes 1, which
    // also keeps the division for "pages" away from zero.
    const long long per_page = std::clamp(number_param(p, "per_page", 10), 1LL, 50LL);
    const long long page = std::max(1LL, number_param(p, "page", 1));
    const long long total = static_cast<long long>(photo->faves.size());
    // Starts as an array so that a page past the end answers [] and not null.
    json people = json::array();
    // With 23 faves at 10 a page, page 3 covers indexes 20 to 22; page 4 would start at 30, so the
    // loop adds nothing.
    for (long long k = (page - 1) * per_page; k < std::min(total, page * per_page); ++k)
      people.push_back(photo->faves[static_cast<std::size_t>(k)]);
    // Pages round up: 23 faves at 10 a page give 32 / 10 = 3, and no faves give 0. "page" repeats
    // the requested number even when it lies beyond the last one.
    return json{{"photo",
                 {{"person", people},
                  {"id", param(p, "photo_id")},
                  {"secret", "abc"},
                  {"server", "srv"},
                  {"farm", 1},
                  {"page", page},
                  {"pages", (total + per_page - 1) / per_page},
                  {"perpage", per_page},
                  {"total", std::to_string(total)}}},
                {"stat", "ok"}};
  });
}

json fake_location() {
  return {{"latitude", "37.76"},
          {"longitude", "-122.42"},
          {"accuracy", "16"},
          {"context", "0"},
          {"neighbourhood", place("Mission Dolores")},
          {"locality", place("San Francisco")},
          {"county", place("San Francisco")},
          {"region", place("California")},
          {"country", place("United States")}};
}

GateClock instant_gate_clock() {
  // Both functions hold this same counter, so a wait made through one shows in the time the other
  // returns. Each call to instant_gate_clock starts a separate clock.
  const auto now = std::make_shared<std::atomic<long long>>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count());
  using Clock = std::chrono::steady_clock;
  return {[now] { return Clock::time_point(std::chrono::nanoseconds(now->load())); },
          [now](Clock::duration d, const std::stop_token&) {
            // A one-second wait adds 1,000,000,000 ns at once. Waits from several threads add up
            // rather than overlap: two of one second move the time on by two.
            now->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
            // The stop token is not looked at, so a wait gives true even after a stop was
            // requested.
            return true;
          }};
}

}  // namespace quillaby::test
