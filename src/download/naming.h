#pragma once
// File and folder naming shared by the page loop and the savers.
#include <string>

namespace quillaby {

// Removes "/", "?", "!", ":", "\", "<", ">", "*" and '"', and turns every
// space into "_".
std::string kinshi_replace(const std::string& filename);

// A sub-folder name from outside (an album's title, a user's name):
// kinshi_replace of `name`, or of `fallback` when that leaves nothing or
// nothing but dots, so no name can reach outside the download folder.
std::string safe_folder_name(const std::string& name, const std::string& fallback);

// The search's folder: local_folder followed directly by fol_st.
std::string search_folder(const std::string& fol_st);

// The save path of an image address: the folder, "/", and the address's last
// segment passed through kinshi_replace.
std::string hozon_path_for(const std::string& img_url, const std::string& fol_st);

}  // namespace quillaby
