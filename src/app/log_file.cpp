/*
 * Appends text to a log file that is opened on first use and rotated by size. append drives it
 * all: it rotates when the known size has reached the limit, opens the file if none is open, then
 * writes and adds to the size.
 */
#include "app/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace quillaby_app {

std::string default_log_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // A relative XDG_STATE_HOME counts as unset.
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.local/state";
  }
  return base + "/quillaby/log";
}

LogFile::LogFile(std::string folder, std::size_t limit_bytes, int kept)
    : folder_(std::move(folder)),
      path_(folder_ + "/quillaby.log"),
      limit_(limit_bytes),
      kept_(kept) {}

bool LogFile::open() {
  if (fd_) return true;
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) return false;
  struct stat st {};
  // Text left by an earlier session counts towards the limit, so a file already too big is rotated
  // on the second append.
  size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

// quillaby.log.(k) becomes quillaby.log.(k+1), the oldest is dropped, and
// the current file becomes quillaby.log.1; the next append starts a new one.
void LogFile::rotate() {
  fd_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_ + "." + std::to_string(kept_), ignored);
  // Counts down so that no rename overwrites a file still to be moved: with kept_ at 4, 3 becomes
  // 4, then 2 becomes 3, then 1 becomes 2.
  for (int k = kept_ - 1; k >= 1; --k) {
    std::filesystem::rename(path_ + "." + std::to_string(k), path_ + "." + std::to_string(k + 1),
                            ignored);
  }
  std::filesystem::rename(path_, path_ + ".1", ignored);
  size_ = 0;
}

std::string LogFile::append(std::string_view text) {
  if (text.empty() || failed_) return {};
  try {
    // Checked before writing, so one text is never split across two files, and a file may pass the
    // limit by its last append.
    if (size_ >= limit_) rotate();
    if (!open()) throw std::system_error(errno, std::generic_category(), path_);
    quillaby::write_all(fd_.get(), text, path_);
    size_ += text.size();
    return {};
  } catch (const std::exception& e) {
    failed_ = true;
    return e.what();
  }
}

}  // namespace quillaby_app
