/*
 * Replaces files whole: the new bytes go to a temporary beside the target, are synced, and are
 * renamed over it, so a failure before the rename leaves the old content in place. The temporary's
 * name stays registered as a partial file until it has been renamed or unlinked. Writes, fsyncs
 * and renames go through one table of function pointers that callers can alter, while opening,
 * closing and mode changes bypass it.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/partial_files.h"
#include "core/temp_files.h"

namespace quillaby {

namespace {

ssize_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int system_fsync(int fd) { return ::fsync(fd); }
int system_rename(const char* from, const char* to) { return std::rename(from, to); }

constexpr FileCalls kSystemCalls{system_write, system_fsync, system_rename};

FileError file_error(const std::string& path, const char* what, int err) {
  return FileError(path + ": " + what + ": " + std::strerror(err));
}

// The descriptor, or -1 with errno set.
int open_new(const std::string& path, mode_t permissions) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileCalls& file_calls() {
  static FileCalls calls = kSystemCalls;
  return calls;
}

const FileCalls& system_file_calls() { return kSystemCalls; }

void write_all(int fd, std::string_view bytes, const std::string& path) {
  const auto write = file_calls().write;
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and would loop forever, so it is reported as EIO.
    if (n <= 0) throw file_error(path, "cannot be written", n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

UniqueFd create_new_file(const std::string& path, mode_t permissions) {
  UniqueFd fd(open_new(path, permissions));
  // A name already taken is no exception here: the caller gets an empty descriptor and decides.
  if (!fd && errno != EEXIST) throw file_error(path, "cannot be created", errno);
  return fd;
}

UniqueFd create_temporary_beside(const std::string& final_path, mode_t permissions,
                                 std::string& temp_path) {
  UniqueFd fd;
  // The pid and the process's one counter leave a name taken only by a
  // temporary that a dead process with the same pid left behind.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = temp_path_beside(final_path);
    // Registered first: a hurried exit between the two still removes it.
    add_partial_file(temp_path);
    fd.reset(open_new(temp_path, permissions));
    if (fd) return fd;
    const int err = errno;
    forget_partial_file(temp_path);
    // Callers read errno when the descriptor comes back empty, so the cleanup above must not
    // disturb it.
    errno = err;
    if (err != EEXIST) break;
  }
  return fd;
}

void sync_and_close(UniqueFd& fd, const std::string& path) {
  if (file_calls().fsync(fd.get()) != 0) {
    // Saved first, since closing the descriptor may overwrite errno.
    const int err = errno;
    fd.reset();
    throw file_error(path, "cannot be written", err);
  }
  if (const int err = fd.close(); err != 0) throw file_error(path, "cannot be written", err);
}

void sync_folder_of(const std::string& path) {
  const UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failure is ignored.
  if (folder) file_calls().fsync(folder.get());
}

void rename_into_place(const std::string& from, const std::string& to, FolderSync sync) {
  if (file_calls().rename(from.c_str(), to.c_str()) != 0)
    throw file_error(to, "cannot be put in place", errno);
  if (sync == FolderSync::now) sync_folder_of(to);
}

void replace_file(const std::string& path, std::string_view bytes, mode_t permissions,
                  ExistingMode existing) {
  struct stat old {};
  const bool keep_mode = existing == ExistingMode::keep && ::stat(path.c_str(), &old) == 0;
  std::string temp;
  // The narrower of the two from the first byte; the old mode only once the
  // text is whole.
  const mode_t first = keep_mode ? permissions & old.st_mode & 07777 : permissions;
  UniqueFd fd = create_temporary_beside(path, first, temp);
  if (!fd) throw file_error(path, "cannot be written", errno);
  try {
    write_all(fd.get(), bytes, path);
    // With permissions 0600 and an old mode of 0644, the file is created as 0600 and widened to
    // 0644 here; fchmod, unlike open, is not narrowed by the umask.
    if (keep_mode && ::fchmod(fd.get(), old.st_mode & 07777) != 0)
      throw file_error(path, "cannot be written", errno);
    sync_and_close(fd, path);
    if (file_calls().rename(temp.c_str(), path.c_str()) != 0)
      throw file_error(path, "cannot be written", errno);
  } catch (...) {
    fd.reset();
    ::unlink(temp.c_str());
    // Forgotten only after the unlink, so an exit between the two still finds the name registered.
    forget_partial_file(temp);
    throw;
  }
  forget_partial_file(temp);
  sync_folder_of(path);
}

}  // namespace quillaby
