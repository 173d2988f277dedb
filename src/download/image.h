#pragma once
// Saving one image into the current search's folder.
#include <string>

namespace quillaby {

class Gui;

// Saves the image at img_url under the save path rule: skipped when something
// already exists there, fetched otherwise (built-in client, or wget when
// wget_flag is 1), removed again when it is 4000 bytes or less, and handed to
// after_down when it stays. The five texts are the photo's metadata.
void down_main(const std::string& img_url, const std::string& title, const std::string& tags,
               const std::string& description, const std::string& ownername,
               const std::string& datetaken, const std::string& fol_st, Gui& gui);

// The built-in fetch of one address into one path, failures reported; then
// the duplicate check when hash_sqlite is 1. Also used for videos, so it
// knows nothing about images.
void urlopen_down(const std::string& down_url, const std::string& hozon_path, Gui& gui);

}  // namespace quillaby
