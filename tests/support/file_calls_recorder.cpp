/*
 * Replaces the write, fsync and rename entries of file_calls() with static functions that log each
 * call as text and then pass it to the system's own. Having no object of their own, they find the
 * recorder through one file-wide pointer. The finished log is then searched for a folder flush
 * after a rename.
 */
#include "file_calls_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace quillaby::test {

namespace {

namespace fs = std::filesystem;

FileCallsRecorder* active = nullptr;

std::string path_of_fd(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// The folder of `path` as the kernel names it once resolved.
std::string real_folder_of(const std::string& path) {
  std::error_code ec;
  const fs::path folder = fs::absolute(path, ec).parent_path();
  // Descriptor paths have symlinks resolved, so the folder must be too, or the texts compared
  // later would differ.
  const fs::path real = fs::canonical(folder, ec);
  return ec ? folder.string() : real.string();
}

}  // namespace

FileCallsRecorder::FileCallsRecorder() {
  // Set before the hooks go in, because they use it unchecked; the destructor undoes both in
  // reverse order.
  active = this;
  file_calls() = {&FileCallsRecorder::write, &FileCallsRecorder::fsync, &FileCallsRecorder::rename};
}

FileCallsRecorder::~FileCallsRecorder() {
  file_calls() = system_file_calls();
  active = nullptr;
}

void FileCallsRecorder::make_writes_return(ssize_t result, int err) {
  write_result_ = result;
  write_errno_ = err;
}

ssize_t FileCallsRecorder::write(int fd, const void* data, std::size_t size) {
  FileCallsRecorder& self = *active;
  ++self.writes_;
  self.calls_.push_back("write " + std::to_string(size));
  // Tests whether a result was chosen, so a chosen 0 also counts.
  if (self.write_result_) {
    if (*self.write_result_ < 0) errno = self.write_errno_;
    return *self.write_result_;
  }
  return system_file_calls().write(fd, data, size);
}

int FileCallsRecorder::fsync(int fd) {
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  active->calls_.push_back(std::string(folder ? "fsync folder " : "fsync file ") + path_of_fd(fd));
  return system_file_calls().fsync(fd);
}

int FileCallsRecorder::rename(const char* from, const char* to) {
  active->calls_.push_back(std::string("rename ") + from + " " + to);
  return system_file_calls().rename(from, to);
}

std::string FileCallsRecorder::folder_synced_after_rename(const std::string& target) const {
  const std::string sync = "fsync folder " + real_folder_of(target);
  // `target` must be spelled as it was given to rename; only its folder is resolved.
  const std::string suffix = " " + target;
  bool renamed = false, pending = false;
  for (const std::string& call : calls_) {
    if (call.rfind("rename ", 0) == 0 && call.size() > suffix.size() &&
        call.compare(call.size() - suffix.size(), suffix.size(), suffix) == 0) {
      // Each rename needs a later flush: rename, flush, rename still fails, while one flush after
      // two renames is enough.
      renamed = pending = true;
    } else if (call == sync) {
      pending = false;
    }
  }
  if (renamed && !pending) return "";
  std::string seen;
  for (const std::string& call : calls_) seen += "\n  " + call;
  return (renamed ? "no \"" + sync + "\" after the last rename onto " + target
                  : "no rename onto " + target) +
         "; calls seen:" + seen;
}

}  // namespace quillaby::test
