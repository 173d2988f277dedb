/*
 * Takes one parsed site address from its kind to a finished run. address_main_loop hands
 * one_address to the social pass, and one_address either starts a search or calls the handler for
 * that kind of list. A handler resolves names to ids through look_up where needed, describes its
 * list as a PhotoSource, and run_list gives that to the page loop. Failures are reported where
 * they happen and come back as an empty optional, so a handler that gets nothing returns quietly,
 * or calls end_stopped when the run was stopped.
 */
#include "search/address_run.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/sizes.h"
#include "core/stop.h"
#include "core/url.h"
#include "download/naming.h"
#include "search/account_run.h"
#include "search/page_loop.h"
#include "search/request.h"
#include "search/social_pass.h"

namespace quillaby {

namespace {

using nlohmann::json;

bool running() { return !run_stopped(); }

// The look-up methods take the address of a page of the public site. Its
// parts are checked names and digits, so only ":" and "/" need encoding.
std::string site_url_param(const std::string& path) {
  std::string out = "&url=https%3A%2F%2Fwww.flickr.com";
  // "/photos/ab/" is appended as "%2Fphotos%2Fab%2F", after a host that is already encoded.
  for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// Asks one look-up method and returns its answer's member `key`. Failures
// are reported (a stat:fail answer with the service's own message) and give
// nothing.
std::optional<json> look_up(const std::string& method, const std::string& params,
                            const std::string& key, Gui& gui) {
  const std::string url = method_request(method, params);
  gui.mes(tr("{1}を取得します。", redact(url)), 1);
  const std::string body = fetch_answer(url, gui, CallKind::lookup);
  // Tested before parsing, so a stopped run reports no parse error here; callers test running()
  // again to tell a stop from a failure.
  if (!running()) return std::nullopt;
  try {
    return answer_member(parse_answer(body), key);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

// The account id of a user the address names: an account id as it is, a
// chosen name through flickr.urls.lookupUser.
std::optional<std::string> account_of(const std::string& user, Gui& gui) {
  if (is_account_id(user)) return user;
  const auto found =
      look_up("flickr.urls.lookupUser", site_url_param("/photos/" + user + "/"), "user", gui);
  if (!found) return std::nullopt;
  try {
    const auto id = found->find("id");
    // Lands in the catch below, so a missing id is reported like a malformed one and the caller
    // just gets nothing.
    if (id == found->end()) throw ParseError("photo service answer: no user.id member");
    return checked_id(*id, "user.id");
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

// Walks a list: makes the sub-folder (unless the list names it from its
// first answer), then the page loop.
void run_list(PhotoSource source, const std::string& fol_st, const SiteAddress& a, Gui& gui) {
  // A stop during the look-ups ends the run here, before a folder is made for a list that will not
  // be walked.
  if (!running()) return end_stopped(gui);
  source.name = a.name;
  const bool folders = settings().make_folder == 1;
  if (folders && !source.folder_name) make_sub_folder(fol_st, gui);
  // The folder text is empty when make_folder is not 1, whatever name the handler worked out.
  photo_page_loop(source, folders ? fol_st : std::string(), gui);
}

PhotoSource list_of(const std::string& method, const std::string& params) {
  PhotoSource source;
  // Captures by value, because the page loop calls this after list_of has returned and its
  // reference parameters may be gone.
  source.request = [method, params](long long page) { return list_request(method, params, page); };
  const Settings& s = settings();
  // The page range is part of the key beside the method and parameters, so pages 1 to 5 of a list
  // have another key than pages 1 to 10.
  source.catalog_key = SourceKey{method, params, {}, {}, {}, {}, {}, s.start_page, s.end_page};
  return source;
}

// The id and the name of a gallery or a group, from its look-up answer.
struct Found {
  std::string id, name;
};
// The id must be present and pass checked_id, or the result is nothing; an absent name only gives
// an empty text. `what` serves the error messages alone, while `name_member` differs by method
// ("title" for a gallery, "groupname" for a group).
std::optional<Found> found_list(const std::optional<json>& found, const char* what,
                                const char* name_member, Gui& gui) {
  if (!found) return std::nullopt;
  try {
    const auto id = found->find("id");
    if (id == found->end())
      throw ParseError(std::string("photo service answer: no ") + what + ".id member");
    return Found{checked_id(*id, std::string(what) + ".id"), content_text(*found, name_member)};
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

void run_album(const SiteAddress& a, Gui& gui) {
  const auto owner = account_of(a.user, gui);
  // Nothing from account_of means a failure already reported or a stop, and only the stop still
  // needs end_stopped. The other handlers end the same way.
  if (!owner) return running() ? void() : end_stopped(gui);
  PhotoSource source =
      list_of("flickr.photosets.getPhotos", "&photoset_id=" + a.id + "&user_id=" + *owner);
  source.answer_key = "photoset";
  // The album's title comes with its photos.
  source.folder_name = [id = a.id](const json& answer) {
    // Stays empty when the answer has no photoset object; safe_folder_name then gets an empty
    // title together with the album's id.
    std::string title;
    if (const auto set = answer.find("photoset"); set != answer.end() && set->is_object())
      title = content_text(*set, "title");
    return safe_folder_name(title, id);
  };
  // The photos' sidecars name the album; its title is learnt from the answers.
  const auto album = std::make_shared<AlbumRef>(AlbumRef{a.id, ""});
  // This callback and source.album share one AlbumRef through the pointer. With a copy in each,
  // the title written here would not reach the other, which would go on returning the empty title
  // set above.
  source.complete = [album](json& answer, Gui&) {
    if (const auto set = answer.find("photoset"); set != answer.end() && set->is_object())
      if (const auto t = set->find("title"); t != set->end() && t->is_string())
        album->title = t->get<std::string>();
  };
  source.album = [album] { return std::optional<AlbumRef>(*album); };
  run_list(source, "", a, gui);
}

void run_favorites(const SiteAddress& a, Gui& gui) {
  const auto owner = account_of(a.user, gui);
  if (!owner) return running() ? void() : end_stopped(gui);
  // The folder name is built from the user text of the address, not from the resolved id: "ab"
  // offers "ab_favorites" to safe_folder_name.
  run_list(list_of("flickr.favorites.getPublicList", "&user_id=" + *owner),
           safe_folder_name(a.user + "_favorites", a.user), a, gui);
}

void run_gallery(const SiteAddress& a, Gui& gui) {
  const auto found = found_list(
      look_up("flickr.urls.lookupGallery",
              site_url_param("/photos/" + a.user + "/galleries/" + a.id + "/"), "gallery", gui),
      "gallery", "title", gui);
  if (!found) return running() ? void() : end_stopped(gui);
  run_list(list_of("flickr.galleries.getPhotos", "&gallery_id=" + found->id),
           safe_folder_name(found->name, a.id), a, gui);
}

void run_group(const SiteAddress& a, Gui& gui) {
  const auto found = found_list(look_up("flickr.urls.lookupGroup",
                                        site_url_param("/groups/" + a.id + "/pool/"), "group", gui),
                                "group", "groupname", gui);
  if (!found) return running() ? void() : end_stopped(gui);
  run_list(list_of("flickr.groups.pools.getPhotos", "&group_id=" + found->id),
           safe_folder_name(found->name, a.id), a, gui);
}

void run_photo(const SiteAddress& a, Gui& gui) {
  const auto info = look_up("flickr.photos.getInfo", "&photo_id=" + a.id, "photo", gui);
  if (!info) return running() ? void() : end_stopped(gui);
  // The short form names no user: the owner's name in the site's addresses
  // (path alias, else account id) stands in for it.
  std::string user = a.user;
  if (user.empty()) {
    // An owner without a usable alias or nsid is reported, but the run goes on with an empty user,
    // since the name is needed only for the folder.
    try {
      if (const auto owner = info->find("owner"); owner != info->end() && owner->is_object()) {
        const std::string alias = content_text(*owner, "path_alias");
        // Wrapping the alias as JSON lets it pass the same character check as an nsid before it
        // becomes part of a folder name.
        user = alias.empty() ? checked_id(owner->at("nsid"), "owner.nsid")
                             : checked_id(json(alias), "owner.path_alias");
      }
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
  PhotoSource source;
  // The page number is ignored: the sizes of one photo have no pages, and the page built below
  // gives a total of 1.
  source.request = [id = a.id](long long) {
    return method_request("flickr.photos.getSizes", "&photo_id=" + id);
  };
  // Rewrites the sizes answer in place as a list page, so the page loop finds the photo under
  // "photos" as in a list answer.
  source.complete = [info = *info](json& answer, Gui&) {
    answer = single_photo_page(info, answer_member(answer, "sizes"));
  };
  run_list(source, safe_folder_name(user, a.id), a, gui);
}

}  // namespace

std::string checked_id(const json& value, const std::string& what) {
  const std::string id = member_text(value, what);
  // Empty text and anything over 100 characters are refused too. The allowed set has no "/", ".",
  // "&" or "=", so an id can add neither a path step nor another request parameter.
  if (id.empty() || id.size() > 100 ||
      id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-@") !=
          std::string::npos)
    throw ParseError("photo service answer: " + what + " is no id: " + value_for_message(value));
  return id;
}

std::string content_text(const json& object, const char* name) {
  const auto m = object.find(name);
  if (m == object.end()) return "";
  // {"title": {"_content": "Sea"}} and {"title": "Sea"} both give "Sea"; an object without
  // _content counts as absent and gives "".
  if (m->is_object()) {
    const auto c = m->find("_content");
    return c == m->end() ? std::string() : member_text(*c, std::string(name) + "._content");
  }
  return member_text(*m, name);
}

bool is_account_id(const std::string& user) {
  // For "12@N34", `at` is 2, the first non-digit is also at 2 and only digits follow from index 4,
  // so it is an account id. "@N34" and "12@N" fail the next test, as digits are required on both
  // sides.
  const auto at = user.find("@N");
  if (at == std::string::npos || at == 0 || at + 2 >= user.size()) return false;
  return user.find_first_not_of("0123456789") == at &&
         user.find_first_not_of("0123456789", at + 2) == std::string::npos;
}

json single_photo_page(const json& info, const json& sizes) {
  json photo = json::object();
  // Copied unchanged under their own names; one that getInfo left out stays out of the page as
  // well.
  for (const char* m : {"id", "farm", "server", "secret", "media", "description"})
    if (const auto v = info.find(m); v != info.end()) photo[m] = *v;
  if (info.contains("title")) photo["title"] = content_text(info, "title");
  if (const auto owner = info.find("owner"); owner != info.end() && owner->is_object()) {
    // The contains tests keep an absent member absent; content_text alone would turn it into an
    // empty text.
    if (owner->contains("username")) photo["ownername"] = content_text(*owner, "username");
    if (owner->contains("nsid")) photo["owner"] = content_text(*owner, "nsid");
  }
  if (const auto dates = info.find("dates"); dates != info.end() && dates->is_object())
    if (dates->contains("taken")) photo["datetaken"] = content_text(*dates, "taken");
  if (const auto tags = info.find("tags"); tags != info.end() && tags->is_object()) {
    // A search's extras give the tags in their plain form, separated by spaces.
    std::string joined;
    if (const auto list = tags->find("tag"); list != tags->end() && list->is_array())
      for (const json& t : *list) {
        if (!t.is_object()) continue;
        const std::string tag = content_text(t, "_content");
        if (tag.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += tag;
      }
    // Set even when no tag was usable, so a tags object without tags gives "" rather than no
    // member.
    photo["tags"] = joined;
  }
  const auto list = sizes.find("size");
  if (list == sizes.end() || !list->is_array())
    throw ParseError("photo service answer: sizes.size is not an array");
  // A size whose label is not in kPhotoSizes, or that has no source, is left out without an error.
  for (const json& size : *list) {
    if (!size.is_object()) continue;
    const std::string label = content_text(size, "label");
    // Under the member that brings the same size with a listed photo.
    for (const PhotoSize& known : kPhotoSizes)
      if (label == known.sizes_label && size.contains("source"))
        photo[std::string(known.member)] = member_text(size.at("source"), "source");
  }
  return json{{"photos", {{"total", 1}, {"photo", json::array({photo})}}}};
}

namespace {

void one_address(const SiteAddress& a, Gui& gui) {
  // A stop before the start returns without end_stopped, as no look-up or list has begun.
  if (!running()) return;
  switch (a.kind) {
    case AddressKind::none:
      return;
    case AddressKind::user: {
      // The signed-in account needs no look-up ("me" has none).
      if (names_own_account(a.user)) return search_main_loop(a.user, a.user, Mode::user, gui);
      const auto id = account_of(a.user, gui);
      if (!id) return running() ? void() : end_stopped(gui);
      // The search runs on the resolved id, while the user text from the address goes along as the
      // second argument.
      return search_main_loop(*id, a.user, Mode::user, gui);
    }
    case AddressKind::tag:
      return search_main_loop(a.id, a.name, Mode::tag, gui);
    case AddressKind::album:
      return run_album(a, gui);
    case AddressKind::favorites:
      return run_favorites(a, gui);
    case AddressKind::gallery:
      return run_gallery(a, gui);
    case AddressKind::group:
      return run_group(a, gui);
    case AddressKind::photo:
      return run_photo(a, gui);
  }
}

}  // namespace

void address_main_loop(const SiteAddress& a, Gui& gui) {
  // An address of several lists is one request: one pass after them all.
  with_social_pass(gui, [&] { one_address(a, gui); });
}

}  // namespace quillaby
