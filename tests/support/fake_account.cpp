/*
 * Answers the service's account methods from one in-memory account. serve_account copies the
 * account into a shared constant object, indexes its photos by id, registers the image files and
 * installs a handler for each method. The handlers share that copy, so the caller's account may
 * change or go away afterwards. A list handler checks who is asked about or who is asking, gathers
 * pointers to the matching items in order, and has paged cut out the page wanted. What a request
 * may see depends on its safe_search and, with signed_only set, on its oauth_token.
 */
#include "fake_account.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

namespace quillaby::test {

namespace {

using nlohmann::json;
using Params = FakeService::Params;

// The service reaches at most this many results of one query.
constexpr long long kReach = 4000;

// An absent key and an empty value both give the fallback; text that doesn't start with a number
// makes std::stoll throw.
long long number_param(const Params& p, const char* key, long long fallback) {
  const auto it = p.find(key);
  return it == p.end() || it->second.empty() ? fallback : std::stoll(it->second);
}

// A string comes back without the quotes dump() would add, so an id stored as 7 or as "7" gives
// the same text.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// dateupload is required: at() throws when a photo lacks it.
long long upload_of(const json& photo) { return std::stoll(text_of(photo.at("dateupload"))); }

// An upload is the photo's first update.
long long update_of(const json& photo) {
  return photo.contains("lastupdate") ? std::stoll(text_of(photo.at("lastupdate")))
                                      : upload_of(photo);
}

// Compares the token only; a request without oauth_token counts as unsigned.
bool signed_request(const FakeAccount& a, const Params& p) {
  const auto it = p.find("oauth_token");
  return it != p.end() && it->second == a.token;
}

json ok(const std::string& key, json member) { return {{key, std::move(member)}, {"stat", "ok"}}; }

// safe_search counts 1 to 3 where safety_level counts 0 to 2.
bool safe_enough(const Params& p, const json& photo) {
  const long long level =
      photo.contains("safety_level") ? std::stoll(text_of(photo.at("safety_level"))) : 0;
  // Strictly less because the two scales are one apart: a photo of level 1 is hidden at the
  // default of 1 and shown at 2.
  return level < number_param(p, "safe_search", 1);
}

// The safety level is tested first and binds the account's own signed requests too. A photo
// without "ispublic" counts as public.
bool may_see(const FakeAccount& a, const Params& p, const json& photo) {
  if (!safe_enough(p, photo)) return false;
  if (!a.signed_only || signed_request(a, p)) return true;
  return text_of(photo.value("ispublic", json(1))) == "1";
}

// Calls itself for sub-collections. The keys "collection" and "set" are left out when there is
// nothing to put in them, and "set " plus the id is a placeholder title that stays only for albums
// the account doesn't list.
json collection_tree(const std::vector<FakeCollection>& collections) {
  json out = json::array();
  for (const FakeCollection& c : collections) {
    json item = {{"id", c.id},
                 {"title", c.title},
                 {"description", c.description},
                 {"iconlarge", "/images/collection_default_l.gif"},
                 {"iconsmall", "/images/collection_default_s.gif"}};
    if (!c.collections.empty()) item["collection"] = collection_tree(c.collections);
    if (!c.album_ids.empty()) {
      item["set"] = json::array();
      for (const std::string& id : c.album_ids)
        item["set"].push_back({{"id", id}, {"title", "set " + id}, {"description", ""}});
    }
    out.push_back(std::move(item));
  }
  return out;
}

// flickr.collections.getTree: the whole tree for the account's user_id.
// An album's title in it is the album list's, as the service gives it.
void serve_collections(FakeService& service, const std::shared_ptr<const FakeAccount>& a) {
  service.set_method("flickr.collections.getTree", [a](const Params& p) {
    const auto user = p.find("user_id");
    // The account must be named by its nsid; "me" is refused here.
    if (user == p.end() || user->second != a->nsid) return fake_fail(1, "User not found");
    json tree = json::array();
    if (!a->signed_only || signed_request(*a, p)) {
      tree = collection_tree(a->collections);
      // Titles as the album list has them.
      std::map<std::string, std::string> titles;
      for (const FakeAlbum& album : a->albums) titles[album.id] = album.title;
      // The lambda is handed itself as `self`, since it can't name itself while its own type is
      // still being deduced.
      const auto retitle = [&titles](json& level, const auto& self) -> void {
        for (json& c : level) {
          if (c.contains("set"))
            for (json& set : c["set"])
              if (const auto t = titles.find(set["id"]); t != titles.end())
                set["title"] = t->second;
          if (c.contains("collection")) self(c["collection"], self);
        }
      };
      retitle(tree, retitle);
    }
    json member = json::object();
    // With no collections, or for an unsigned request under signed_only, the answer is still ok
    // but has no "collection" key.
    if (!tree.empty()) member["collection"] = std::move(tree);
    return ok("collections", std::move(member));
  });
}

// Page `page` of `items` at `per_page` (at most 500), as the list member
// the service sends: page, pages, perpage, total (as text) and the items
// under `item_key`. Past the reachable results the last reachable page is
// repeated, as the service does.
json paged(const std::vector<const json*>& items, const Params& p, const std::string& item_key,
           long long most = 500, long long reach = std::numeric_limits<long long>::max()) {
  // The lower bound of 1 keeps a per_page of 0 or less from dividing by zero below; `most` must be
  // at least 1 for the clamp to be valid.
  const long long per_page = std::clamp(number_param(p, "per_page", 100), 1LL, most);
  const long long page = std::max(1LL, number_param(p, "page", 1));
  const long long total = static_cast<long long>(items.size());
  const long long reachable = std::min(total, reach);
  // Rounded up, and at least 1 for an empty list. With 4500 items, a reach of 4000 and 500 a page,
  // `last` is 8; page 9 would start at item 4000, so page 8's items are sent again.
  const long long last = std::max(1LL, (reachable + per_page - 1) / per_page);
  const long long shown = (page - 1) * per_page >= reachable ? last : page;
  json list = json::array();
  for (long long k = (shown - 1) * per_page; k < std::min(reachable, shown * per_page); ++k)
    list.push_back(*items[static_cast<std::size_t>(k)]);
  // "page" repeats the number asked for even when another page's items are sent, and "pages"
  // counts from the full total: 9 in the example of 4500, though only 8 can be reached.
  return {{"page", page},
          {"pages", (total + per_page - 1) / per_page},
          {"perpage", per_page},
          {"per_page", per_page},
          {"total", std::to_string(total)},
          {item_key, std::move(list)}};
}

}  // namespace

// Farm 1, server "srv", id 7 and secret "abc" give /farm1/srv/7_abc.jpg. A photo lacking one of
// the four makes at() throw.
std::string standard_image_target(const json& photo) {
  return "/farm" + text_of(photo.at("farm")) + "/" + text_of(photo.at("server")) + "/" +
         text_of(photo.at("id")) + "_" + text_of(photo.at("secret")) + ".jpg";
}

void serve_account(FakeService& service, const FakeAccount& account) {
  const auto a = std::make_shared<const FakeAccount>(account);
  // The index points into the photos of `a`, so a handler that captures it must capture `a` as
  // well. When two photos share an id the later one wins, and favourites are not in it.
  auto by_id = std::make_shared<std::map<std::string, const json*>>();
  for (const json& photo : a->photos) (*by_id)[text_of(photo.at("id"))] = &photo;

  const std::string base = service.base();
  for (const auto* list : {&a->photos, &a->favorites})
    for (const json& photo : *list) {
      service.add_image(standard_image_target(photo), a->image_bytes);
      // Sizes the photo offers at this service's addresses.
      for (auto m = photo.begin(); m != photo.end(); ++m) {
        if (m.key().rfind("url_", 0) != 0 || !m->is_string()) continue;
        std::string target = m->get<std::string>();
        if (target.rfind(base, 0) != 0) continue;
        // Cuts off the base and the "?zz=1" tail: with a base of 20 characters and the mark at 26,
        // the 6 characters between remain. Without the mark, find gives npos and the count is so
        // large that substr takes the rest.
        target = target.substr(base.size(), target.find("?zz=1") - base.size());
        service.add_image(target, a->image_bytes);
      }
      if (photo.value("media", "") == "video")
        service.add_video_file("/video_download.gne?id=" + text_of(photo.at("id")), a->image_bytes);
    }

  // Tells whether a request names someone else; a missing user_id is compared as empty text. Only
  // the photostream's handler accepts "me".
  const auto wrong_user = [a](const Params& p, bool me_allowed) {
    const auto it = p.find("user_id");
    const std::string user = it == p.end() ? "" : it->second;
    return !(user == a->nsid || (me_allowed && user == "me"));
  };

  serve_collections(service, a);

  service.set_method("flickr.people.getPhotos", [a, wrong_user](const Params& p) {
    if (wrong_user(p, true)) return fake_fail(2, "Unknown user");
    // Both bounds are inclusive, and an absent one leaves its side open.
    const long long lo = number_param(p, "min_upload_date", std::numeric_limits<long long>::min());
    const long long hi = number_param(p, "max_upload_date", std::numeric_limits<long long>::max());
    std::vector<const json*> hits;
    // Walked backwards so that, after the stable sort, photos uploaded in the same second come
    // with the later one in the account first.
    for (auto it = a->photos.rbegin(); it != a->photos.rend(); ++it) {
      const long long d = upload_of(*it);
      if (d >= lo && d <= hi && may_see(*a, p, *it) &&
          a->unlisted.count(text_of(it->at("id"))) == 0)
        hits.push_back(&*it);
    }
    // Newest first, as the photostream comes.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const json* x, const json* y) { return upload_of(*x) > upload_of(*y); });
    return ok("photos", paged(hits, p, "photo", 500, kReach));
  });

  // Only the account itself may ask; min_date is required.
  service.set_method("flickr.photos.recentlyUpdated", [a](const Params& p) {
    // A signature is needed here whether or not signed_only is set, so private photos are not
    // filtered out below, only those above the request's safe_search.
    if (!signed_request(*a, p))
      return fake_fail(99,
                       "Insufficient permissions. Method requires read privileges; none granted.");
    if (p.find("min_date") == p.end()) return fake_fail(1, "Required argument missing");
    const long long since = number_param(p, "min_date", 0);
    std::vector<const json*> hits;
    for (const json& photo : a->photos)
      if (update_of(photo) >= since && safe_enough(p, photo)) hits.push_back(&photo);
    // Most recently updated first, as the service sorts them.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const json* x, const json* y) { return update_of(*x) > update_of(*y); });
    return ok("photos", paged(hits, p, "photo", 500, kReach));
  });

  // The owner's count is of every photo; anyone else's, of the public ones.
  service.set_method("flickr.people.getInfo", [a, wrong_user](const Params& p) {
    if (wrong_user(p, false)) return fake_fail(1, "User not found");
    long long count = 0;
    for (const json& photo : a->photos)
      count += may_see(*a, p, photo) && a->unlisted.count(text_of(photo.at("id"))) == 0 ? 1 : 0;
    // A set photo_count replaces the count for everyone, which lets a test make the count disagree
    // with the list.
    if (a->photo_count) count = *a->photo_count;
    return ok("person", {{"id", a->nsid},
                         {"nsid", a->nsid},
                         {"username", {{"_content", a->username}}},
                         {"photos", {{"count", {{"_content", count}}}}}});
  });

  service.set_method("flickr.photos.getInfo", [a, by_id](const Params& p) {
    const auto id = p.find("photo_id");
    const auto photo = id == p.end() ? by_id->end() : by_id->find(id->second);
    // A photo the request may not see gets the same error as an unknown id. `unlisted` is not
    // looked at, so those photos are found.
    if (photo == by_id->end() || !may_see(*a, p, *photo->second))
      return fake_fail(1, "Photo not found");
    return ok("photo",
              {{"id", photo->first},
               {"owner", {{"nsid", a->nsid}, {"username", a->username}}},
               {"title", {{"_content", text_of(photo->second->value("title", json("")))}}}});
  });

  service.set_method("flickr.photosets.getList", [a, by_id, wrong_user](const Params& p) {
    if (wrong_user(p, false)) return fake_fail(2, "Unknown user");
    // An unsigned request under signed_only gets an empty list, not an error.
    std::vector<json> sets;
    if (!a->signed_only || signed_request(*a, p))
      for (const FakeAlbum& album : a->albums) {
        // As the service counts them: photos and videos apart, and the album
        // changed when its latest photo was.
        long long photos = 0, videos = 0, updated = 0;
        for (const std::string& id : album.photo_ids) {
          const auto found = by_id->find(id);
          // An id the account doesn't hold counts as a photo and leaves `updated` alone. Three ids
          // with one video among them give photos "2" and videos 1.
          const bool video = found != by_id->end() && found->second->value("media", "") == "video";
          ++(video ? videos : photos);
          if (found != by_id->end()) updated = std::max(updated, update_of(*found->second));
        }
        sets.push_back({{"id", album.id},
                        {"primary", album.photo_ids.empty() ? "0" : album.photo_ids.front()},
                        {"secret", "abc"},
                        {"server", "srv"},
                        {"farm", 1},
                        {"photos", std::to_string(photos)},
                        {"videos", videos},
                        {"date_update", std::to_string(updated)},
                        {"title", {{"_content", album.title}}},
                        {"description", {{"_content", album.description}}}});
      }
    // Pointers are taken only once `sets` is complete, since a push_back could move its elements.
    std::vector<const json*> items;
    for (const json& s : sets) items.push_back(&s);
    // With albums_per_page at 2, five albums come as three pages even when 500 a page are asked
    // for.
    return ok("photosets", paged(items, p, "photoset", a->albums_per_page));
  });

  service.set_method("flickr.photosets.getPhotos", [a, by_id, wrong_user](const Params& p) {
    if (wrong_user(p, false)) return fake_fail(2, "Unknown user");
    const auto id = p.find("photoset_id");
    const auto album = std::find_if(a->albums.begin(), a->albums.end(), [&](const FakeAlbum& x) {
      return id != p.end() && x.id == id->second;
    });
    // A hidden album and an unknown one get the same error.
    if (album == a->albums.end() || (a->signed_only && !signed_request(*a, p)))
      return fake_fail(1, "Photoset not found");
    // Items keep the album's order, and ids the account doesn't hold are skipped. Only safety is
    // tested: under signed_only an unsigned request has already been turned away, so private
    // photos may go out.
    std::vector<const json*> items;
    for (const std::string& pid : album->photo_ids)
      if (const auto it = by_id->find(pid); it != by_id->end() && safe_enough(p, *it->second))
        items.push_back(it->second);
    // paged gives the page fields and the photos; the album's own fields are added to the same
    // object.
    json set = paged(items, p, "photo");
    set["id"] = album->id;
    set["owner"] = a->nsid;
    set["ownername"] = a->username;
    set["title"] = album->title;
    return ok("photoset", std::move(set));
  });

  service.set_method("flickr.favorites.getList", [a, wrong_user](const Params& p) {
    if (wrong_user(p, false)) return fake_fail(2, "Unknown user");
    // Favourites pass the same test as photos and keep the account's order, with no limit on how
    // many can be reached.
    std::vector<const json*> items;
    for (const json& f : a->favorites)
      if (may_see(*a, p, f)) items.push_back(&f);
    return ok("photos", paged(items, p, "photo"));
  });
}

}  // namespace quillaby::test
