#include "search/collections.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/stop.h"
#include "core/url.h"
#include "download/links.h"
#include "download/naming.h"
#include "search/address_run.h"
#include "search/page_loop.h"
#include "search/request.h"

namespace quillaby {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const kCollectionFile = "collection.json";

// Deeper than this, a tree's folder names alone would pass the longest path
// the file system takes, so such an answer cannot be a real account's.
constexpr int kDeepest = 200;

struct AlbumInTree {
  std::string id, title, description;
};

struct Collection {
  std::string id, title, description;
  std::vector<Collection> collections;
  std::vector<AlbumInTree> albums;
};

std::string id_of(const json& item, const char* what) {
  const auto id = item.find("id");
  if (id == item.end())
    throw ParseError(std::string("photo service answer: ") + what + " without an id");
  return checked_id(*id, what);
}

std::vector<Collection> read_collections(const json& parent, int depth);

Collection read_collection(const json& item, int depth) {
  if (!item.is_object()) throw ParseError("photo service answer: a collection is not an object");
  if (depth > kDeepest)
    throw ParseError("photo service answer: collections nested deeper than " +
                     std::to_string(kDeepest) + " levels");
  Collection c;
  c.id = id_of(item, "collection.id");
  c.title = content_text(item, "title");
  c.description = content_text(item, "description");
  c.collections = read_collections(item, depth + 1);
  if (const auto sets = item.find("set"); sets != item.end()) {
    if (!sets->is_array()) throw ParseError("photo service answer: collection.set is not an array");
    for (const json& set : *sets) {
      if (!set.is_object()) throw ParseError("photo service answer: an album is not an object");
      c.albums.push_back(
          {id_of(set, "set.id"), content_text(set, "title"), content_text(set, "description")});
    }
  }
  return c;
}

// The collections `parent` holds, in the answer's order (none when it has
// no "collection" member).
std::vector<Collection> read_collections(const json& parent, int depth) {
  std::vector<Collection> out;
  const auto list = parent.find("collection");
  if (list == parent.end()) return out;
  if (!list->is_array()) throw ParseError("photo service answer: collection is not an array");
  for (const json& item : *list) out.push_back(read_collection(item, depth));
  return out;
}

// Removes what a rebuild made and no longer wants: links, collection.json
// and the folders that held only those. A saved file, or anything else
// someone put there, stays, and so does the folder around it.
void remove_generated(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_symlink(status)) {
    fs::remove(path, ec);
  } else if (fs::is_directory(status)) {
    std::vector<fs::path> inside;
    for (const auto& e : fs::directory_iterator(path, ec)) inside.push_back(e.path());
    for (const fs::path& p : inside) remove_generated(p);
    fs::remove(path, ec);  // only when now empty
  } else if (path.filename() == kCollectionFile) {
    fs::remove(path, ec);
  }
}

// Removes every entry of `dir` not among `wanted`, as remove_generated does.
void remove_unwanted(const fs::path& dir, const std::unordered_set<std::string>& wanted) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // A temporary of a write under way is its writer's to remove.
    if (!wanted.contains(name) && !name.starts_with(".quillaby-")) stale.push_back(e.path());
  }
  for (const fs::path& p : stale) remove_generated(p);
}

void make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir))
    throw FileError(dir.string() + ": the folder cannot be created: " +
                    (ec ? ec.message() : std::string("not a folder")));
}

// The folder names of `collections` among the names already `taken`: each
// title cleaned as album titles are, one a sibling already took getting
// "_<collection id>".
std::vector<std::string> collection_folders(const std::vector<Collection>& collections,
                                            std::unordered_set<std::string>& taken) {
  std::vector<std::string> out;
  for (const Collection& c : collections) {
    std::string name = safe_folder_name(c.title, c.id);
    if (name == kCollectionFile || !taken.insert(name).second) name += "_" + c.id;
    taken.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

class TreeWriter {
 public:
  TreeWriter(const std::map<std::string, std::string>& album_folders, Gui& gui)
      : album_folders_(album_folders), gui_(gui) {}

  // The collections under `dir`, which lies `depth` folders below the
  // account's folder; what else `dir` held goes.
  void write_level(const std::vector<Collection>& collections, const fs::path& dir, int depth) {
    std::unordered_set<std::string> taken;
    write_children(collections, dir, depth, taken);
    remove_unwanted(dir, taken);
  }

 private:
  // Writes `collections` into `dir` beside the names already `taken`,
  // and returns their entries for collection.json.
  json write_children(const std::vector<Collection>& collections, const fs::path& dir, int depth,
                      std::unordered_set<std::string>& taken) {
    json children = json::array();
    const std::vector<std::string> names = collection_folders(collections, taken);
    for (std::size_t k = 0; k < collections.size(); ++k) {
      const Collection& c = collections[k];
      children.push_back(
          {{"kind", "collection"}, {"id", c.id}, {"title", c.title}, {"folder", names[k]}});
      try {
        write_collection(c, dir / names[k], depth + 1);
      } catch (...) {
        QB_ERROR_MES(gui_);
      }
    }
    return children;
  }

  void write_collection(const Collection& c, const fs::path& dir, int depth) {
    make_dir(dir);
    std::unordered_set<std::string> taken = {kCollectionFile};
    // The albums' links bear their folders' names, so they are placed
    // first and a sub-collection that would take one of them gives way.
    json albums = json::array();
    std::string up;
    for (int k = 0; k < depth; ++k) up += "../";
    for (const AlbumInTree& a : c.albums) {
      const auto folder = album_folders_.find(a.id);
      json entry = {{"kind", "album"}, {"id", a.id}, {"title", a.title}, {"folder", nullptr}};
      if (folder != album_folders_.end() && taken.insert(folder->second).second) {
        entry["folder"] = folder->second;
        try {
          link_folder(up + "albums/" + folder->second, (dir / folder->second).string());
        } catch (...) {
          QB_ERROR_MES(gui_);
        }
      }
      albums.push_back(std::move(entry));
    }
    json children = write_children(c.collections, dir, depth, taken);
    for (json& a : albums) children.push_back(std::move(a));
    const json doc = {{"id", c.id},
                      {"title", c.title},
                      {"description", c.description},
                      {"children", std::move(children)}};
    write_file_whole((dir / kCollectionFile).string(),
                     doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    remove_unwanted(dir, taken);
  }

  const std::map<std::string, std::string>& album_folders_;
  Gui& gui_;
};

// The photo a saved file's name belongs to: the service names every file
// of a photo "<photo id>_..." or "<photo id>.<extension>".
std::string photo_of_file(const std::string& name) {
  return name.substr(0, name.find_first_of("_."));
}

bool is_media_file(const std::string& name) {
  return !name.empty() && name[0] != '.' && !name.ends_with(".json") && !name.ends_with(".xmp");
}

}  // namespace

void build_collections(const std::string& nsid, const std::string& root_dir,
                       const std::map<std::string, std::string>& album_folders, Gui& gui) {
  const std::string url = method_request("flickr.collections.getTree", "&user_id=" + nsid);
  gui.mes(tr("{1}を取得します。", redact(url)), 1);
  const std::string body = fetch_answer(url, gui, CallKind::lookup);
  if (body.empty() || run_stopped()) return;
  try {
    const json answer = parse_answer(body);
    const std::vector<Collection> tree = read_collections(answer_member(answer, "collections"), 1);
    const fs::path dir = fs::path(root_dir) / "collections";
    // An account without collections gets no folder for them, but one that
    // had some has their folders removed.
    std::error_code ec;
    if (tree.empty() && !fs::exists(fs::symlink_status(dir, ec))) return;
    make_dir(dir);
    TreeWriter(album_folders, gui).write_level(tree, dir, 1);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

void build_not_in_any_album(const std::string& root_dir,
                            const std::unordered_set<std::string>& album_photos,
                            const std::unordered_set<std::string>& album_files, Gui& gui) {
  try {
    const fs::path dir = fs::path(root_dir) / "not_in_any_album";
    make_dir(dir);
    std::unordered_set<std::string> wanted;
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(root_dir, ec)) {
      const std::string name = e.path().filename().string();
      std::error_code kind_ec;
      if (!e.is_regular_file(kind_ec) || e.is_symlink(kind_ec) || !is_media_file(name)) continue;
      if (album_photos.contains(photo_of_file(name)) || album_files.contains(e.path().string()))
        continue;
      files.push_back(name);
    }
    if (ec) throw FileError(root_dir + ": cannot be read: " + ec.message());
    for (const std::string& name : files) {
      wanted.insert(name);
      try {
        link_saved_file(root_dir + "/" + name, (dir / name).string());
      } catch (...) {
        QB_ERROR_MES(gui);
      }
    }
    // A stale entry goes only when it is a link: a symbolic one, or a hard
    // one whose bytes another name still holds.
    std::vector<fs::path> stale;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (wanted.contains(name) || name.starts_with(".quillaby-")) continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1))
        stale.push_back(e.path());
    }
    for (const fs::path& p : stale) fs::remove(p, ec);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

std::vector<BuiltCollection> built_collections(const std::string& root_dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // The album links inside are symbolic: the walk does not follow them.
  for (fs::recursive_directory_iterator it(root_dir + "/collections", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind_ec;
    if (it->path().filename() == kCollectionFile && it->is_regular_file(kind_ec))
      files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<BuiltCollection> out;
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) continue;
    BuiltCollection c;
    c.id = doc["id"].get<std::string>();
    if (doc.contains("title") && doc["title"].is_string())
      c.title = doc["title"].get<std::string>();
    if (doc.contains("children") && doc["children"].is_array())
      for (const json& child : doc["children"])
        if (child.is_object() && child.value("kind", "") == "album" && child.contains("id") &&
            child["id"].is_string())
          c.album_ids.push_back(child["id"].get<std::string>());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quillaby
