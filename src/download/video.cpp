/*
 * Saves one video under a name built from its id, unless that name is already taken, by whichever
 * of two download routes wget_flag selects.
 */
#include "download/video.h"

#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/gui.h"
#include "core/settings.h"
#include "download/external.h"
#include "download/image.h"
#include "download/naming.h"

namespace quillaby {

void down_video(const std::string& video_url, const std::string& id, const std::string& fol_st,
                Gui& gui) {
  const std::string hozon_path = search_folder(fol_st) + "/" + id + ".mp4";
  std::error_code ec;
  // Passing ec keeps this from throwing: a path that cannot be examined counts as absent, so the
  // download is still tried.
  if (std::filesystem::exists(std::filesystem::path(hozon_path), ec)) {
    gui.mes(hozon_path + "重複をスルーします。", 1);
    return;
  }
  gui.mes(video_url + "をダウンロードします。", 1);
  // Videos get no garbage test on the built-in route and no post-processing.
  if (settings().wget_flag == 1) {
    wget_video_down(video_url, hozon_path, gui);
  } else {
    urlopen_down(video_url, hozon_path, gui);
  }
}

}  // namespace quillaby
