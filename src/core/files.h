#pragma once
// Files on disk: the owner of a descriptor, writing all of a buffer, and the
// one way a whole file is replaced (a new temporary beside it, flushed,
// renamed over it, and the rename flushed with its folder). Every writer of
// the program goes through these, so each of them is as durable as the best.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillaby {

// Owns one file descriptor and closes it once. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (its result ignored: see close()) and holds `fd`.
  // Defined here, as the whole class is, so that the image module (which
  // links none of the core) can own its descriptors with it too.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for a writer that must know: 0, or the errno of a failed
  // close (a delayed write error may only show here). Holds nothing after.
  int close() noexcept {
    if (fd_ < 0) return 0;
    // Linux frees the descriptor even when close fails: never close it twice.
    const int result = ::close(release());
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The calls the writers make where a failure costs data. Tests put their own
// in place (and put the real ones back) to see the order of the calls or to
// make one fail; nothing else changes them.
struct FileCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
FileCalls& file_calls();
// The system's own calls, for a test's recorder to pass on to.
const FileCalls& system_file_calls();

// Writes all of `bytes` to `fd`, through partial writes and interruptions.
// Throws FileError naming `path` when a write fails or writes nothing (a
// write of 0 bytes would otherwise be taken for progress, or loop for ever).
void write_all(int fd, std::string_view bytes, const std::string& path);

// Creates a new temporary in the folder of `final_path` (its name in
// `temp_path`), registered as a partial file until its writer forgets it.
// An empty owner, with errno set and nothing registered, when none can be
// created.
UniqueFd create_temporary_beside(const std::string& final_path, mode_t permissions,
                                 std::string& temp_path);

// Flushes the file to disk and closes it. Throws FileError naming `path`;
// `fd` holds nothing afterwards either way.
void sync_and_close(UniqueFd& fd, const std::string& path);

// Creates `path` for writing with `permissions` (less the umask), never
// opening what is already there, nor following a symbolic link. An empty
// owner when the name is taken; FileError for any other failure.
UniqueFd create_new_file(const std::string& path, mode_t permissions);

// Flushes the folder that holds `path`, so that a rename or link made in it
// lasts through a crash. Best effort: the file itself is already in place,
// and some file systems cannot flush a folder at all.
void sync_folder_of(const std::string& path);

// Whether a rename is flushed with its folder at once.
enum class FolderSync { now, later };

// Renames `from` over `to` and, with FolderSync::now, flushes their folder.
// Throws FileError naming `to`; `from` is left for the caller to remove.
void rename_into_place(const std::string& from, const std::string& to,
                       FolderSync sync = FolderSync::now);

// What replace_file does with the permissions of a file it replaces.
enum class ExistingMode {
  replace,  // the new file has `permissions`, whatever the old one had
  // The new file keeps the old one's (`permissions` when there is none).
  // While it is written it has no bit that either lacks, so a file that may
  // hold a secret is never wider for a moment than its owner made it.
  keep,
};

// Replaces `path` with a file holding `bytes`: written to a new temporary
// beside it, flushed, renamed over it, and the folder flushed. A reader sees
// the old file or the new one, never part of one. Throws FileError naming
// `path`, and leaves no temporary behind.
void replace_file(const std::string& path, std::string_view bytes, mode_t permissions,
                  ExistingMode existing = ExistingMode::replace);

}  // namespace quillaby
