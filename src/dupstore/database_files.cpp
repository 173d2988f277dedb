/*
 * Sets the permissions of a SQLite database and its journals, before the database is opened.
 */
#include "dupstore/database_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"

namespace quillaby {

void create_private_database_file(const std::string& path) {
  UniqueFd fd = create_new_file(path, 0600);
  if (fd) sync_and_close(fd, path);
}

void restore_journal_modes(const std::string& path) {
  struct stat db {};
  if (::stat(path.c_str(), &db) != 0 || (db.st_mode & S_IWUSR) == 0) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string journal = path + suffix;
    struct stat st {};
    // lstat sees a symbolic link itself, so chmod never follows one found here.
    if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // With the database at 0644, a journal of 0444 becomes 0644; one its owner can write is
    // skipped.
    if (st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) != 0) continue;
    // Best effort: SQLite reports what still fails.
    (void)::chmod(journal.c_str(), db.st_mode & 0666);
  }
}

}  // namespace quillaby
