/*
 * Saves one image address into the current search's folder. The save path is worked out first, an
 * entry already there ends the run, and otherwise the wget_flag setting picks which of two
 * fetchers fills that path. The steps share only the path, so after the fetch the disk itself is
 * asked whether there is a file to post-process.
 */
#include "download/image.h"

#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/gui.h"
#include "core/settings.h"
#include "download/external.h"
#include "download/naming.h"
#include "download/post.h"
#include "dupstore/store.h"
#include "net/http.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

bool exists_at(const std::string& path) {
  std::error_code ec;
  // With an error_code this gives false instead of throwing when the path cannot be examined.
  return fs::exists(fs::path(path), ec);
}

}  // namespace

void down_main(const std::string& img_url, const std::string& title, const std::string& tags,
               const std::string& description, const std::string& ownername,
               const std::string& datetaken, const std::string& fol_st, Gui& gui) {
  const std::string hozon_path = hozon_path_for(img_url, fol_st);
  if (exists_at(hozon_path)) {
    gui.mes(hozon_path + "重複をスルーします。", 1);
    return;
  }
  gui.mes(img_url + "をダウンロードします。", 1);

  // A value other than 0 or 1 starts no fetch.
  const long long wget_flag = settings().wget_flag;
  if (wget_flag == 1) {
    wget_down(img_url, hozon_path, title, tags, description, ownername, datetaken, fol_st, gui);
  } else if (wget_flag == 0) {
    urlopen_down(img_url, hozon_path, gui);
  }

  remove_if_garbage(hozon_path, gui);

  // Asked again because the garbage rule may just have removed the file.
  if (exists_at(hozon_path))
    after_down(img_url, title, tags, description, ownername, datetaken, fol_st, gui);
}

void urlopen_down(const std::string& down_url, const std::string& hozon_path, Gui& gui) {
  try {
    http_get_to_file(down_url, hozon_path);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  if (settings().hash_sqlite == 1) duplicate_check(hozon_path, gui);
}

}  // namespace quillaby
