/*
 * Gives a file or folder a second name by building the link under a temporary name and renaming
 * that over the final one. Both link functions first look at what already stands there and return
 * early when it is right, so a repeated call changes nothing. When the link cannot be made, the
 * old entry is still untouched.
 */
#include "download/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errors.h"
#include "core/files.h"
#include "core/temp_files.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

// Inode numbers repeat between file systems, so the device must match as well.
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
  // The parent is taken before resolving, so an old link standing at link_path is not followed. A
  // target /d/a/x.jpg seen from /d/b/y.jpg gives "../a/x.jpg".
  const fs::path real_folder = fs::weakly_canonical(fs::absolute(link_path).parent_path());
  const fs::path rel = real_target.lexically_relative(real_folder);
  return rel.empty() ? real_target.string() : rel.string();
}

void put_in_place(const std::string& temp, const std::string& path) {
  try {
    rename_into_place(temp, path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace

void link_saved_file(const std::string& target, const std::string& link_path) {
  struct stat want {};
  if (::stat(target.c_str(), &want) != 0)
    throw FileError(target + ": cannot be linked: " + errno_text(errno));
  struct stat have {};
  // This return is also needed for the rename below: renaming one hard link over another of the
  // same file does nothing and would leave the temporary behind. stat follows links, so a symbolic
  // link that leads to the target counts too, while a dangling one is replaced.
  if (::stat(link_path.c_str(), &have) == 0 && same_file(want, have)) return;

  const std::string temp = temp_path_beside(link_path);
  if (::link(target.c_str(), temp.c_str()) != 0) {
    const int err = errno;
    if (!hard_links_refused(err))
      throw FileError(link_path + ": cannot link " + target + ": " + errno_text(err));
    if (::symlink(relative_target(target, link_path).c_str(), temp.c_str()) != 0)
      throw FileError(link_path + ": cannot link " + target + ": " + errno_text(errno));
  }
  put_in_place(temp, link_path);
}

void link_folder(const std::string& relative_text, const std::string& link_path) {
  std::error_code ec;
  const auto status = fs::symlink_status(link_path, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_symlink(status))
      throw FileError(link_path + ": cannot link " + relative_text + ": something else is there");
    // The texts are compared, not the folders they lead to, so the folder need not exist.
    if (fs::read_symlink(link_path, ec) == fs::path(relative_text) && !ec) return;
  }
  const std::string temp = temp_path_beside(link_path);
  if (::symlink(relative_text.c_str(), temp.c_str()) != 0)
    throw FileError(link_path + ": cannot link " + relative_text + ": " + errno_text(errno));
  put_in_place(temp, link_path);
}

void write_file_whole(const std::string& path, const std::string& text) {
  replace_file(path, text, 0644);
}

}  // namespace quillaby
