/*
 * Gives a saved file a second name and writes small files, both in the same two steps: the new
 * entry is made under a temporary name beside its destination, then renamed over it. The rename
 * swaps the name at once, so a reader finds either the old entry or the finished new one.
 */
#include "download/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/errors.h"
#include "core/temp_files.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

std::string next_temporary(const std::string& beside) {
  static std::atomic<unsigned long> serial{0};
  return temp_path_beside(beside, serial.fetch_add(1));
}

// Inode numbers repeat between file systems, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The errors that mean "no hard link here" rather than "something is wrong".
bool hard_links_refused(int err) {
  return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP;
}

// The target as seen from the link's folder. Both are resolved first: a
// symbolic link's relative text is read from the folder it really lies in.
std::string relative_target(const std::string& target, const std::string& link_path) {
  const fs::path real_target = fs::weakly_canonical(fs::absolute(target));
  const fs::path real_folder = fs::weakly_canonical(fs::absolute(link_path).parent_path());
  // From folder /d/albums/x, the target /d/photos/a.jpg becomes ../../photos/a.jpg.
  const fs::path rel = real_target.lexically_relative(real_folder);
  return rel.empty() ? real_target.string() : rel.string();
}

void put_in_place(const std::string& temp, const std::string& path) {
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    throw FileError(path + ": cannot be put in place: " + errno_text(err));
  }
}

}  // namespace

void link_saved_file(const std::string& target, const std::string& link_path) {
  struct stat want {};
  if (::stat(target.c_str(), &want) != 0)
    throw FileError(target + ": cannot be linked: " + errno_text(errno));
  struct stat have {};
  // stat follows symbolic links, so either sort of link to the target counts as done. The early
  // return also matters for the rename: between two hard links to one file, rename succeeds
  // without doing anything and would leave the temporary behind.
  if (::stat(link_path.c_str(), &have) == 0 && same_file(want, have)) return;

  const std::string temp = next_temporary(link_path);
  if (::link(target.c_str(), temp.c_str()) != 0) {
    const int err = errno;
    if (!hard_links_refused(err))
      throw FileError(link_path + ": cannot link " + target + ": " + errno_text(err));
    if (::symlink(relative_target(target, link_path).c_str(), temp.c_str()) != 0)
      throw FileError(link_path + ": cannot link " + target + ": " + errno_text(errno));
  }
  put_in_place(temp, link_path);
}

void write_file_whole(const std::string& path, const std::string& text) {
  const std::string temp = next_temporary(path);
  // O_EXCL makes the open fail if the temporary name is already taken, so another file is never
  // overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError(path + ": cannot be written: " + errno_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a full disk; otherwise the loop could spin forever.
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The first error is the one reported; a failed close counts only when nothing failed earlier.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw FileError(path + ": cannot be written: " + errno_text(err));
  }
  put_in_place(temp, path);
}

}  // namespace quillaby
