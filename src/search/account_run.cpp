#include "search/account_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "account/session.h"
#include "account/sign_in.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/temp_files.h"
#include "core/text.h"
#include "core/url.h"
#include "download/links.h"
#include "download/naming.h"
#include "search/account_tidy.h"
#include "search/address_run.h"
#include "search/backup_report.h"
#include "search/collections.h"
#include "search/mirror.h"
#include "search/page_loop.h"
#include "search/removals.h"
#include "search/request.h"
#include "search/source_sync.h"
#include "search/updated_photos.h"
#include "site/site.h"

namespace quillaby {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const kMe = "me";

bool running() { return !run_stopped(); }

// A count the service sends as a number or as digits; 0 when absent or
// unreadable, since it only tells the user what to expect.
long long count_member(const json& object, const char* name) {
  const auto m = object.find(name);
  if (m == object.end()) return 0;
  if (m->is_number_integer()) return std::max(0LL, m->get<long long>());
  if (!m->is_string()) return 0;
  return parse_digits(m->get_ref<const std::string&>()).value_or(0);
}

struct Album {
  std::string id, title, description;
  long long photos = 0, videos = 0;  // as the list reports them
  long long updated = 0;             // date_update, Unix seconds; 0: not given
  std::string folder;                // its folder's name under albums/
  long long count() const { return photos + videos; }
  AlbumFacts facts() const { return {id, title, folder, count(), photos, videos, updated}; }
};

// The folders of one account's backup, as fol_st values (search_folder gives
// the path): the account's own folder holds the photostream.
struct AccountFolders {
  std::string root;

  explicit AccountFolders(const Session& session) {
    const std::string& base = settings().local_folder;
    // down_folder is a prefix; the account's folder is a folder inside it.
    const bool ends_in_slash = base.empty() || base.back() == '/';
    root = (ends_in_slash ? "" : "/") + safe_folder_name(session.username, session.nsid);
  }
  std::string album(const Album& a) const { return root + "/albums/" + a.folder; }
  std::string favorites() const { return root + "/favorites"; }
};

// Makes a folder with its parents; a failure is reported and gives false.
// `owner_only`: the folder itself is made 0700 (it holds private photos and
// everything below it), whatever the umask; one already there keeps its mode.
bool make_folder(const std::string& fol_st, Gui& gui, bool owner_only = false) {
  try {
    const fs::path dir(search_folder(fol_st));
    std::error_code ec;
    if (owner_only) {
      const fs::path own = dir.has_filename() ? dir : dir.parent_path();
      if (own.has_parent_path()) fs::create_directories(own.parent_path(), ec);
      if (!ec && ::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        ec = std::error_code(errno, std::generic_category());
    } else {
      fs::create_directories(dir, ec);
    }
    if (ec || !fs::is_directory(dir))
      throw FileError(dir.string() + ": the folder cannot be created: " +
                      (ec ? ec.message() : std::string("not a folder")));
    return true;
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return false;
}

// One page of the album list: its albums, and how many pages there are.
struct AlbumPage {
  std::vector<Album> albums;
  long long pages = 0;
};

AlbumPage read_album_page(const std::string& body) {
  const json answer = parse_answer(body);
  const json& sets = answer_member(answer, "photosets");
  AlbumPage out;
  out.pages = count_member(sets, "pages");
  const auto list = sets.find("photoset");
  if (list == sets.end() || !list->is_array())
    throw ParseError("photo service answer: photosets.photoset is not an array");
  for (const json& set : *list) {
    if (!set.is_object()) throw ParseError("photo service answer: an album is not an object");
    const auto id = set.find("id");
    if (id == set.end()) throw ParseError("photo service answer: an album without an id");
    Album a;
    a.id = checked_id(*id, "photoset.id");
    a.title = content_text(set, "title");
    a.description = content_text(set, "description");
    a.photos = count_member(set, "photos");
    a.videos = count_member(set, "videos");
    a.updated = count_member(set, "date_update");
    out.albums.push_back(std::move(a));
  }
  return out;
}

// Every album of the account, in the list's order, page by page (the
// unpaged form of the list is not to be relied on). A page that cannot be
// read is reported and ends the list with the albums read so far.
std::vector<Album> album_list(const Session& session, Gui& gui, bool& whole) {
  whole = false;
  std::vector<Album> albums;
  std::unordered_set<std::string> ids;
  for (long long page = 1; running(); ++page) {
    auto began = pacing().now();
    const std::string url =
        method_request("flickr.photosets.getList",
                       "&user_id=" + session.nsid + "&per_page=500&page=" + std::to_string(page));
    gui.mes(tr("{1}を取得します。", redact(url)), 1);
    const std::string body =
        fetch_answer(url, gui, page == 1 ? CallKind::first_page : CallKind::next_page, &began);
    if (!running()) break;
    AlbumPage read;
    try {
      read = read_album_page(body);
    } catch (...) {
      QB_ERROR_MES(gui);
      break;
    }
    bool fresh = false;
    for (Album& a : read.albums) {
      if (!ids.insert(a.id).second) continue;
      fresh = true;
      albums.push_back(std::move(a));
    }
    // A page that brings nothing new ends the list whatever it claims.
    if (!fresh || page >= read.pages) {
      whole = true;
      break;
    }
    wait_func(gui, began);
  }
  return albums;
}

// An album's folder: its title cleaned as folder names are; a title an
// earlier album of the list already took gets "_<album id>".
void name_folders(std::vector<Album>& albums) {
  std::unordered_set<std::string> taken;
  for (Album& a : albums) {
    a.folder = safe_folder_name(a.title, a.id);
    if (!taken.insert(a.folder).second) a.folder += "_" + a.id;
    taken.insert(a.folder);
  }
}

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A saved file and its name in an album's folder.
struct AlbumLink {
  std::string target, link;
  // The target is the file the duplicate store kept for the entry's photo,
  // whose own file it removed: the target's photo is not in the album.
  bool kept_copy = false;
};

void make_link(const AlbumLink& l, Gui& gui) {
  try {
    link_saved_file(l.target, l.link);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

// The file the duplicate store kept in place of `d`, found by its digest
// through the catalogue, and told as put into the album; "" when none is
// there any more (told too: the photo stays out of the album until it is).
std::string kept_copy_of(const SaveResult::Duplicate& d, const Album& album, Gui& gui) {
  try {
    const std::vector<std::string> kept = kept_files_with(d.md5);
    if (!kept.empty()) {
      gui.mes(tr("{1}をアルバム「{2}」に入れました。", kept.front(), album.title), 1);
      return kept.front();
    }
    gui.mes(
        tr("{1}: 同じ中身の保存済みファイルが見つからないので、アルバム「{2}」に入れませんでした。",
           d.path, album.title),
        1);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return "";
}

// The photostream as the catalogue knows it: by the account's id. The page
// range changes what a run walks, so it is part of the key as it is of a
// search's.
SourceKey photostream_key(const Session& session) {
  SourceKey key;
  key.mode = "account";
  key.query = session.nsid;
  key.start_page = settings().start_page;
  key.end_page = settings().end_page;
  return key;
}

// Walks one album's pages. Its photos are the account's own, so their files
// belong in the photostream's folder: a file saved there already is skipped
// as in any search, one missing (Stop ended the photostream early, or the
// photo came later) is fetched there. The album's folder gets a link to
// each. album.json is written once every photo of the album was listed;
// the album's photos are then added to `in_albums`, and true returned.
bool walk_album(const Album& album, const Session& session, const AccountFolders& folders,
                const std::map<std::string, std::vector<std::string>>& stream,
                std::vector<AlbumLink>& links, std::unordered_set<std::string>& in_albums,
                Gui& gui) {
  gui.mes(tr("アルバム「{1}」（{2}枚）", album.title, album.count()), 1);
  const std::string fol_st = folders.album(album);
  if (!make_folder(fol_st, gui)) return false;
  const std::string dir = search_folder(fol_st);
  remove_stale_temporaries(dir, gui);

  std::vector<std::string> order;
  std::unordered_set<std::string> listed;
  std::optional<long long> total;
  PhotoSource source;
  source.name = album.title;
  source.links_into_album = album.title;
  source.album = [&album] { return std::optional<AlbumRef>(AlbumRef{album.id, album.title}); };
  source.answer_key = "photoset";
  // What an album's walk fetches is a photostream file: the photostream's
  // next run fetches it again when the check marks it.
  source.record_as = photostream_key(session);
  source.request = [&](long long page) {
    return own_list_request("flickr.photosets.getPhotos",
                            "&photoset_id=" + album.id + "&user_id=" + session.nsid, page);
  };
  // Only notes the photo ids: the page loop reads and reports the answer.
  source.complete = [&](json& answer, Gui&) {
    const auto set = answer.find("photoset");
    if (set == answer.end() || !set->is_object()) return;
    if (!total && set->contains("total")) total = count_member(*set, "total");
    const auto photos = set->find("photo");
    if (photos == set->end() || !photos->is_array()) return;
    for (const json& p : *photos) {
      const auto id = p.is_object() ? p.find("id") : p.end();
      if (id == p.end() || !(id->is_string() || id->is_number())) continue;
      std::string text = member_text(*id, "id");
      if (listed.insert(text).second) order.push_back(std::move(text));
    }
  };
  std::set<std::string> linked;
  source.photo_saved = [&](const json&, const std::vector<SavedFile>& files, Gui& g) {
    for (const SavedFile& f : files) {
      AlbumLink l;
      if (f.result.kept) {
        l = {f.path(), dir + "/" + file_name(f.path())};
      } else if (f.result.duplicate) {
        l = {kept_copy_of(*f.result.duplicate, album, g),
             dir + "/" + file_name(f.result.duplicate->path), true};
        if (l.target.empty()) continue;
      } else {
        continue;
      }
      make_link(l, g);
      linked.insert(file_name(l.link));
      links.push_back(std::move(l));
    }
  };
  photo_page_loop(source, folders.root, gui);
  if (!running() || !total || static_cast<long long>(order.size()) < *total) return false;
  in_albums.insert(order.begin(), order.end());
  try {
    const json doc = {{"id", album.id},
                      {"title", album.title},
                      {"description", album.description},
                      {"photos", order}};
    write_file_whole(dir + "/album.json", doc.dump(2) + "\n");
  } catch (...) {
    QB_ERROR_MES(gui);
    return false;
  }
  // Listed whole: an entry of a photo no longer in the album goes (its file
  // stays in the photostream). A listed photo's files stay entries even when
  // this walk could not link them.
  std::set<std::string> keep = std::move(linked);
  for (const std::string& id : order)
    if (const auto files = stream.find(id); files != stream.end())
      keep.insert(files->second.begin(), files->second.end());
  drop_old_entries(dir, search_folder(folders.root), keep, gui);
  return true;
}

// The photostream is known to the catalogue by the account's id, so a
// re-run asks only for what was uploaded since the last one, and a stopped
// walk over its windows goes on where it stopped.
PhotoSource photostream(const Session& session, const std::string& fol_st,
                        std::set<std::string>& failed, CurrentFiles& current,
                        StreamListing& listing) {
  PhotoSource source;
  watch_listing(source, listing);
  // A listed photo none of whose files was kept is short in the report; the
  // files of each listed photo are its files now. A duplicate's bytes are
  // kept by another file: the report looks for that one.
  const PhotoSavedHook saved = [&failed, &current](const json& photo,
                                                   const std::vector<SavedFile>& files, Gui&) {
    if (files.empty() || !photo.is_object()) return;
    const auto id = photo.find("id");
    if (id == photo.end() || !id->is_string()) return;
    bool kept = false;
    for (const SavedFile& f : files) {
      if (f.result.duplicate) kept = true;
      if (!f.result.kept) continue;
      kept = true;
      current[id->get<std::string>()].insert(catalog_path_of(settings().local_folder, f.path()));
    }
    if (!kept) failed.insert(id->get<std::string>());
  };
  source.photo_saved = saved;
  source.request = [](long long page) {
    return own_list_request("flickr.people.getPhotos", std::string("&user_id=") + kMe, page);
  };
  source.window_request = [](long long page, const UploadWindow& w) {
    return own_list_request("flickr.people.getPhotos",
                            std::string("&user_id=") + kMe + "&min_upload_date=" +
                                std::to_string(w.min) + "&max_upload_date=" + std::to_string(w.max),
                            page);
  };
  // The photostream comes newest first.
  source.upload_order = [] { return UploadOrder::newest_first; };
  const SourceKey key = photostream_key(session);
  source.catalog_key = key;
  // Asked only for new uploads, the walk misses older photos changed since;
  // the service lists those too. A walk of everything sees them anyway.
  source.finish = [fol_st, key, saved, name = session.username + " updates",
                   stream_window = source.window_request](std::optional<long long> since,
                                                          Gui& gui) {
    if (since) walk_updated_photos(*since, fol_st, name, gui, key, saved, stream_window);
  };
  return source;
}

// The folders that group the albums' photos: the collections, and the
// photostream's photos in no album, which only a walk of every album to
// its end can tell. Signed in only: unsigned, the private albums are not
// listed, and their photos would pass for photos in none.
void build_album_groups(const Session& session, const AccountFolders& folders,
                        const std::vector<Album>& albums, bool albums_whole,
                        const std::vector<AlbumLink>& links,
                        const std::unordered_set<std::string>& in_albums, Gui& gui) {
  if (!api_signing_on()) return;
  const std::string root_dir = search_folder(folders.root);
  std::map<std::string, std::string> album_folders;
  for (const Album& a : albums) album_folders.emplace(a.id, a.folder);
  build_collections(session.nsid, root_dir, album_folders, gui);
  if (!albums_whole || !running()) return;
  std::unordered_set<std::string> linked;
  for (const AlbumLink& l : links)
    if (!l.kept_copy) linked.insert(l.target);
  build_not_in_any_album(root_dir, in_albums, linked, gui);
}

void run_account(const Session& session, Gui& outer) {
  // Any error of the run keeps removals from being mirrored.
  FaultCountingGui gui(outer);
  const AccountFolders folders(session);
  if (!make_folder(folders.root, gui, true)) return;

  const std::string root_dir = search_folder(folders.root);
  // Moves a kill interrupted are made before anything else looks at the tree.
  finish_moves(root_dir, gui);

  std::set<std::string> failed;
  CurrentFiles current;
  StreamListing listing;
  photo_page_loop(photostream(session, folders.root, failed, current, listing), folders.root, gui);
  if (!running()) return end_stopped(gui);

  bool albums_whole = false;
  std::vector<Album> albums = album_list(session, gui, albums_whole);
  name_folders(albums);
  {
    std::vector<std::pair<std::string, std::string>> named;
    for (const Album& a : albums) named.emplace_back(a.id, a.folder);
    follow_renamed_albums(root_dir, named, gui);
  }
  std::vector<Removal> replaced;
  std::map<std::string, std::vector<std::string>> stream;
  try {
    replaced = replaced_files(root_dir, current);
    stream = stream_files(root_dir, replaced);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  std::vector<AlbumLink> links;
  std::unordered_set<std::string> in_albums;
  for (std::size_t k = 0; k < albums.size(); ++k) {
    if (!running()) break;
    Activity a;
    a.text = tr("アルバム {1}/{2}：{3}", k + 1, albums.size(), albums[k].title);
    gui.activity(a);
    if (!walk_album(albums[k], session, folders, stream, links, in_albums, gui))
      albums_whole = false;
  }
  // Rewriting a file's metadata (exif) replaces the file, so a link made
  // before a later walk rewrote it would hold the old copy's bytes: every
  // link is pointed at the file as it is now.
  for (const AlbumLink& l : links) make_link(l, gui);
  if (!running()) return end_stopped(gui);
  build_album_groups(session, folders, albums, albums_whole, links, in_albums, gui);
  if (!running()) return end_stopped(gui);

  PhotoSource favorites;
  favorites.name = session.username + " favorites";
  favorites.request = [nsid = session.nsid](long long page) {
    return own_list_request("flickr.favorites.getList", "&user_id=" + nsid, page);
  };
  // Known to the catalogue, so that a file the check marks is fetched again;
  // the list cannot be asked by date, so it is walked whole every time.
  SourceKey favorites_key;
  favorites_key.mode = "favorites";
  favorites_key.query = session.nsid;
  favorites.catalog_key = favorites_key;
  if (make_folder(folders.favorites(), gui)) photo_page_loop(favorites, folders.favorites(), gui);
  if (!running()) return end_stopped(gui);

  // An image replaced under a new name leaves its old file: moved aside,
  // now that no album entry names it any more.
  set_aside(root_dir, replaced, gui);
  mirror_removals(session, root_dir, listing, gui);

  // Unsigned, the service counts and lists only what anyone sees.
  if (api_signing_on()) {
    BackupCheck check;
    check.root = folders.root;
    check.albums.emplace();
    for (const Album& a : albums) check.albums->push_back(a.facts());
    check.failed_photos = std::move(failed);
    report_backup(session, check, gui);
  }
  site_after_backup(search_folder(folders.root), gui);
}

}  // namespace

std::vector<AlbumFacts> account_albums(const Session& session, Gui& gui) {
  bool whole = false;
  std::vector<Album> albums = album_list(session, gui, whole);
  name_folders(albums);
  std::vector<AlbumFacts> out;
  out.reserve(albums.size());
  for (const Album& a : albums) out.push_back(a.facts());
  return out;
}

std::string account_root(const Session& session) { return AccountFolders(session).root; }

bool names_own_account(const std::string& user) {
  if (user == kMe) return true;
  const auto session = current_session();
  return session && !user.empty() && (user == session->nsid || user == session->username);
}

bool account_main_loop(const std::string& user, Gui& gui) {
  if (!names_own_account(user)) return false;
  const auto session = current_session();
  if (!session) {
    gui.mes(tr("サインインしていないので、自分のアカウントは取得できません。"), 1);
    return true;
  }
  run_account(*session, gui);
  return true;
}

}  // namespace quillaby
