#pragma once
// Metadata files beside a photo's saved files: "<photo id>.json", what the
// list answer tells of the photo and what was saved of it, and
// "<file name>.xmp" beside each image and video, the sidecar photo managers
// (darktable, digiKam) read. Both are made from the list answer alone; the
// licences' names come from a table the caller asks for once.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "download/save.h"

namespace quillaby {

class Gui;

// The service's licences by id, as flickr.photos.licenses.getInfo tells them.
struct Licence {
  std::string name;
  std::string url;
};
using Licences = std::map<std::string, Licence>;

// The table of a licenses.getInfo answer. Throws ParseError.
Licences read_licences(const nlohmann::json& answer);

// What a photo's sidecars say besides its list answer: the licences' names
// (none when they could not be had) and the albums the run found it in.
struct SidecarContext {
  const Licences* licences = nullptr;
  std::vector<AlbumRef> albums;
};

// A file as the JSON sidecar lists it.
struct SidecarFile {
  std::string label;
  std::string name;  // beside the sidecar
  unsigned long long bytes = 0;
  std::string md5;
};

// The JSON sidecar of `photo` (one photo of a list answer). Members the
// answer lacks are null; "geo" and "original" are left out when it has none
// of them. Throws ParseError for an id that cannot name a file.
nlohmann::ordered_json json_sidecar(const nlohmann::json& photo, const SidecarContext& context,
                                    const std::vector<SidecarFile>& files);

// Puts `text` at `path` through a temporary in the same folder, unless the
// file there already holds exactly that. Returns whether it wrote. Throws
// FileError.
bool write_if_changed(const std::string& path, const std::string& text);

// Whether [advanced] metadata asks for any sidecar.
bool sidecars_wanted();

// Whether writing the sidecars of `photo` needs the licence table: a
// sidecar is wanted and the photo names a licence.
bool sidecars_need_licences(const nlohmann::json& photo);

// Writes the sidecars [advanced] metadata asks for, beside the photo's kept
// files; a photo with none gets none. The albums the sidecars already name
// stay named. Failures are reported.
void write_sidecars(const nlohmann::json& photo, const std::vector<SavedFile>& files,
                    const SidecarContext& context, Gui& gui);

// Where the JSON sidecar of `photo` is, beside its first kept file; none
// when [advanced] metadata writes none or no file was kept. Throws
// ParseError as json_sidecar() does.
std::optional<std::string> json_sidecar_path(const nlohmann::json& photo,
                                             const std::vector<SavedFile>& files);

}  // namespace quillaby
