/*
 * Chooses the working folder and fills in what it lacks. enter_workdir() runs prepare_workdir()
 * first, because the folder must exist before it can become the current one; preparing again
 * creates only what is still absent.
 */
#include "run/workdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/errors.h"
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
void write_new_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The file appeared after the caller's check; O_EXCL leaves it as it is.
    if (errno == EEXIST) return;
    throw FileError(path.string() + ": cannot be created: " + std::strerror(errno));
  }
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  // A partly written file is removed, because the next run would take it as present and never
  // complete it.
  if (err != 0) {
    ::unlink(path.c_str());
    throw FileError(path.string() + ": cannot be written: " + std::strerror(err));
  }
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
  // This test decides, not `ec`, which only adds the reason to the message.
  if (!fs::is_directory(folder))
    throw FileError(dir + ": the working folder cannot be created" +
                    (ec ? ": " + ec.message() : std::string()));
  if (!present(folder / "setting.ini")) write_new_file(folder / "setting.ini", setting_example());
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
