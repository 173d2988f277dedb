#include "download/external.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/gui.h"
#include "core/partial_files.h"
#include "core/temp_files.h"
#include "download/process.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

// A name in the folder of `path` that nothing uses yet; wget creates the file
// itself. Short and fixed in form, so it fits wherever the final name fits.
std::string unused_temp_beside(const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temp_path_beside(path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  throw FileError(path + ": no free name for a temporary file beside it");
}

// Runs wget into a temporary file beside hozon_path and moves the result into
// place only when wget reports success, and only if nothing appeared at
// hozon_path meanwhile: `wget -O` empties its output at once, so a failed
// transfer must never be left where later searches would take it for saved.
void run_wget(const std::string& down_url, const std::string& hozon_path,
              const std::vector<std::string>& options, const WgetPlace& place, Gui& gui) {
  std::string temp;
  try {
    temp = unused_temp_beside(hozon_path);
    add_partial_file(temp);
    std::vector<std::string> args = {"-O", temp, "-nc", "-t", "1"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");  // the address comes from outside; never an option
    args.push_back(down_url);
    const int status = run_process(wget_program(), args);
    if (status == 0) {
      const std::optional<std::string> to = place ? place(temp) : hozon_path;
      if (to && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0) {
        throw FileError(temp + " -> " + *to +
                        ": cannot be moved into place: " + std::strerror(errno));
      }
    } else {
      throw ProcessError("wget ended with status " + std::to_string(status) + " for " + down_url);
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  if (!temp.empty()) {
    std::error_code ec;
    fs::remove(temp, ec);
    forget_partial_file(temp);
  }
}

}  // namespace

std::string& wget_program() {
  static std::string program = "wget";
  return program;
}

void wget_video_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
                     const WgetPlace& place) {
  run_wget(down_url, hozon_path, {"--connect-timeout=25", "--read-timeout=120"}, place, gui);
}

void wget_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
               const WgetPlace& place) {
  run_wget(down_url, hozon_path, {}, place, gui);
}

}  // namespace quillaby
