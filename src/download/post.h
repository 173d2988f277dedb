#pragma once
// Post-processing of a saved image: metadata through the outside EXIF tool,
// and file times from the date taken.
#include <ctime>
#include <string>

#include "download/photo.h"

namespace quillaby {

class Gui;

// Post-processes the file that down_main saves for img_url in folder fol_st.
// Returns whether its content may have changed (exif_write ran the tool).
bool after_down(const std::string& img_url, const PhotoMeta& meta, const std::string& fol_st,
                Gui& gui);

// The same for the file down_main kept, or rightly removed (garbage, a
// duplicate), at hozon_path: a file that is not there has no times to set,
// and that is no fault.
bool after_save(const std::string& img_url, const std::string& hozon_path, const PhotoMeta& meta,
                Gui& gui);

// Runs "exif_write.exe" on one JPEG file, with the title, tags, description
// and owner name, and the date taken (unless unknown) and the place when
// the photo has either, for a file that lacks them: the working folder's
// copy, or the installed one when the working folder has none. Returns
// whether the tool ran on the file: a run, even one that failed, may have
// rewritten it, and then a digest taken before no longer holds. The tool
// follows links on purpose, so a path that is a link, or lies outside the
// download folder, is refused and reported. A text too long for one
// argument goes to the tool on its standard input.
bool exif_write(const std::string& img_url, const std::string& hozon_path, const PhotoMeta& meta,
                Gui& gui);

// Sets a file's access and modification times to datetaken (local time);
// the times of a link itself, never of what it names.
void time_fix_sub(const std::string& hozon_path, const std::string& datetaken, Gui& gui);

// Reads "YYYY-MM-DD HH:MM:SS" (nothing before or after it) as local time, the
// system deciding on daylight saving. Throws ParseError for any other text.
std::time_t parse_datetaken(const std::string& datetaken);

}  // namespace quillaby
