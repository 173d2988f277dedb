#pragma once
// What the service tells about one photo, carried as one value from the page
// loop to the savers and post-processing.
#include <string>

namespace quillaby {

struct PhotoMeta {
  std::string title;
  std::string tags;  // separated by ";"
  std::string description;
  std::string ownername;
  std::string datetaken;  // "YYYY-MM-DD HH:MM:SS"
};

// An album a photo was found in.
struct AlbumRef {
  std::string id;
  std::string title;
  bool operator==(const AlbumRef&) const = default;
};

}  // namespace quillaby
