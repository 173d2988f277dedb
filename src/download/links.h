#pragma once
// A second name for a file already saved (an album's entry for a photo of
// the photostream), and small files written whole or not at all. A link
// costs no bytes: the photo is stored once however many folders show it.
#include <string>

namespace quillaby {

// Makes `link_path` name the file at `target`: a hard link, or, where the file
// system refuses one (another file system, no hard links, too many links), a
// symbolic link relative to the link's folder. An entry that already names the
// file is left alone; any other entry is replaced in one rename, so the name
// never shows something half-made. Throws FileError.
void link_saved_file(const std::string& target, const std::string& link_path);

// Makes `link_path` a symbolic link whose text is `relative_text` (a
// folder's place seen from the link's folder), replacing any other link
// there in one rename; a link that already says so is left alone. An entry
// that is not a symbolic link is never replaced. Throws FileError.
void link_folder(const std::string& relative_text, const std::string& link_path);

// Writes `text` to `path` through a temporary beside it, flushed and renamed
// over `path` only when whole. Throws FileError.
void write_file_whole(const std::string& path, const std::string& text);

}  // namespace quillaby
