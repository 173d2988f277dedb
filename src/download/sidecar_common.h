#pragma once
// What the JSON and XMP sidecar writers and the social merge share: the
// photo's list answer read leniently, and the steps every sidecar file takes
// (where it goes, whether it may replace what is there, how it is put).
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "download/sidecar.h"

namespace quillaby::sidecar {

// The members of one photo of a list answer; nothing when absent or of
// another kind.
std::optional<std::string> text_of(const nlohmann::json& photo, const char* name);
std::optional<long long> whole_of(const nlohmann::json& photo, const char* name);
std::optional<std::string> description_of(const nlohmann::json& photo);
std::vector<std::string> words_of(const nlohmann::json& photo, const char* name);

// The id, which names the JSON sidecar. Throws ParseError when it cannot.
std::string photo_id(const nlohmann::json& photo);

// Whether the service marks the date taken unknown.
bool taken_unknown(const nlohmann::json& photo);

// The date taken as "YYYY-MM-DDTHH:MM:SS"; nothing when it is unknown.
std::optional<std::string> iso_taken(const nlohmann::json& photo);

std::optional<std::string> privacy_of(const nlohmann::json& photo);
std::optional<std::string> safety_of(const nlohmann::json& photo);

struct Geo {
  double latitude, longitude;
  std::optional<long long> accuracy;
};

// The photo's place; nothing for one without.
std::optional<Geo> geo_of(const nlohmann::json& photo);

const Licence* licence_of(const nlohmann::json& photo, const Licences* licences);

// Everything before the file name, "/" included ("" for a bare name).
std::string folder_part(const std::string& path);

// The whole file at `path`; nothing when it cannot be read.
std::optional<std::string> read_whole(const std::string& path);

// Throws FileError unless a sidecar of the photo whose kept files are
// `kept` may be put at `path` (`earlier` its text, `is_ours` whether that
// text is the photo's sidecar).
void check_sidecar_place(const std::string& path, const std::optional<std::string>& earlier,
                         const std::vector<const SavedFile*>& kept,
                         const std::function<bool(const std::string&)>& is_ours);

// A whole file through a temporary beside it.
void put_text(const std::string& path, const std::string& text);

// The albums known before with those of this walk merged in.
std::vector<AlbumRef> merged_albums(std::vector<AlbumRef> known,
                                    const std::vector<AlbumRef>& found);

// The albums an earlier JSON sidecar lists.
std::vector<AlbumRef> albums_of_sidecar(const nlohmann::json& earlier);

// A JSON sidecar's text as it is written.
std::string sidecar_text(const nlohmann::ordered_json& doc);

// What the JSON sidecar's text `text` said, or null.
nlohmann::json earlier_sidecar(const std::optional<std::string>& text);

}  // namespace quillaby::sidecar
