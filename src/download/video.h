#pragma once
// Saving the video of a photo whose media is "video".
#include <string>

namespace quillaby {

class Gui;

// Saves video_url as local_folder + fol_st + "/" + id + ".mp4", skipping an
// existing file. No garbage test and no post-processing.
void down_video(const std::string& video_url, const std::string& id, const std::string& fol_st,
                Gui& gui);

}  // namespace quillaby
