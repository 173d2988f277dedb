#pragma once
// File and folder naming shared by the page loop and the savers.
#include <cstddef>
#include <string>

namespace quillaby {

// The longest name taken from the service, in bytes: one renamed with its
// photo's id ("_" and the id appended) still fits the file system's 255.
inline constexpr std::size_t kNameMax = 200;

// Removes "/", "?", "!", ":", "\", "<", ">", "*", '"' and the control
// characters (NUL included: the system would end the name there), and turns
// every space into "_".
std::string kinshi_replace(const std::string& filename);

// `name` cut to kNameMax bytes at a UTF-8 boundary; a short extension
// (".jpg") is kept at the end of the cut name.
std::string cut_name(const std::string& name);

// Whether a file named `name` would take a name our own files have: an XMP
// sidecar ("*.xmp"), a JSON sidecar ("*.json") or a temporary, which a later
// run would replace or delete.
bool is_reserved_name(const std::string& name);

// A sub-folder name from outside (an album's title, a user's name, a
// search): kinshi_replace and cut_name of `name`, or of `fallback` when that
// leaves nothing or nothing but dots, so no name can reach outside the
// download folder.
std::string safe_folder_name(const std::string& name, const std::string& fallback);

// The search's folder: local_folder followed directly by fol_st.
std::string search_folder(const std::string& fol_st);

// The save path of an image address: the folder, "/", and the address's last
// segment passed through kinshi_replace and cut_name. A name our own files
// could have (is_reserved_name) gets "_" and the photo's id appended.
std::string hozon_path_for(const std::string& img_url, const std::string& fol_st,
                           const std::string& photo_id = "");

}  // namespace quillaby
