#include "run/workdir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "dupstore/store.h"
#include "run/setting_example.h"

namespace quillaby {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, so a symbolic link to a missing target counts as present.
  return fs::exists(fs::symlink_status(p, ec));
}

// Writes `text` to a new file `path`; an existing file is never touched.
// A file that cannot be written whole goes again: a short one would be
// taken for the user's own on the next launch and never replaced.
void write_new_file(const fs::path& path, std::string_view text, mode_t permissions) {
  UniqueFd fd = create_new_file(path.string(), permissions);
  if (!fd) return;
  try {
    write_all(fd.get(), text, path.string());
    sync_and_close(fd, path.string());
  } catch (...) {
    fd.reset();
    ::unlink(path.c_str());
    throw;
  }
  sync_folder_of(path.string());
}

}  // namespace

const char* setting_example() { return generated::kSettingExample; }

std::string user_folder() {
  if (const char* home = std::getenv("QUILLABY_HOME"); home != nullptr && *home != '\0')
    return home;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    throw FileError("neither QUILLABY_HOME nor HOME is set: no per-user folder");
  return (fs::path(home) / "Quillaby").string();
}

void prepare_workdir(const std::string& dir) {
  const fs::path folder(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder))
    throw FileError(dir + ": the working folder cannot be created" +
                    (ec ? ": " + ec.message() : std::string()));
  // Owner-only: the user writes api_secret into it.
  if (!present(folder / "setting.ini"))
    write_new_file(folder / "setting.ini", setting_example(), 0600);
  if (!present(folder / "hash.db")) create_store((folder / "hash.db").string());
}

void enter_workdir(const std::string& dir) {
  prepare_workdir(dir);
  std::error_code ec;
  // This changes the folder for the whole process, so a relative `dir` given a second time would
  // be looked up inside the first.
  fs::current_path(fs::path(dir), ec);
  if (ec) throw FileError(dir + ": cannot work in this folder: " + ec.message());
}

}  // namespace quillaby
