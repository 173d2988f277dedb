#pragma once
// What a backup folder holds, read for its browsable copy: the JSON sidecars
// beside the saved files (the photostream's, or a search's), the albums'
// album.json, the favourites' sidecars and the collections' tree. Nothing
// here asks the service.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillaby::site {

struct SavedRef {
  std::string label;
  std::string path;  // relative to the backup folder
  long long bytes = 0;
  bool video = false, image = false;
};

struct Photo {
  std::string id;
  nlohmann::json sidecar;  // the whole JSON sidecar, as written
  bool favourite = false;
  std::string title;
  std::vector<std::string> tags;
  std::optional<long long> uploaded;  // Unix seconds
  bool video = false;
  std::vector<SavedRef> files;
  // The largest saved image (a video's still), and the video; null when none.
  const SavedRef* image = nullptr;
  const SavedRef* movie = nullptr;

  // "public" only when the sidecar says so: a photo whose privacy is not
  // known is never taken for public.
  bool is_public() const;
};

struct Album {
  std::string id, title, description;
  std::vector<std::string> photos;  // ids in album order
};

struct CollectionItem {
  std::string kind;  // "collection" or "album"
  std::string id, title;
  std::vector<CollectionItem> children;  // a collection's
  std::string description;
};

struct Backup {
  std::string folder;         // as given
  std::string name;           // the account's (or the folder's) name
  std::vector<Photo> photos;  // the stream, newest upload first
  std::vector<Photo> favourites;
  std::vector<Album> albums;  // in name order of their folders
  std::vector<CollectionItem> collections;
  // Sidecars that could not be read, as "path: why".
  std::vector<std::string> problems;
};

// Whether `folder` holds a photo's JSON sidecar.
bool holds_sidecars(const std::string& folder);

// Reads the backup at `folder`. Throws FileError when it cannot be listed.
Backup read_backup(const std::string& folder);

}  // namespace quillaby::site
