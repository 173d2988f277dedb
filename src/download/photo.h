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
  // The service marks the date taken unknown and gives the upload time as
  // datetaken: good for file times, not for the file's own metadata.
  bool datetaken_unknown = false;
  // Decimal degrees as the service gives them; "" when it gives none.
  std::string latitude{};
  std::string longitude{};
};

// An album a photo was found in.
struct AlbumRef {
  std::string id;
  std::string title;
  bool operator==(const AlbumRef&) const = default;
};

}  // namespace quillaby
