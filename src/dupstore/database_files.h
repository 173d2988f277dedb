#pragma once
// The files of the SQLite databases that hold what a backup saved (hash.db,
// catalog.db): owner-only from their creation, and their journals kept
// writable by their owner.
#include <string>

namespace quillaby {

// Creates `path` empty and owner-only when nothing is there yet. SQLite
// takes an empty file for an empty database and gives its -wal and -shm the
// database's mode, so none of them is ever readable by others, whatever the
// umask. Throws FileError.
void create_private_database_file(const std::string& path);

// A run that could only read the database (its file read-only) still makes
// a -shm, with the database's mode of then. Once the file is writable again
// that -shm (or a -wal) without write permission would keep every connection
// read-only: each one this user owns gets the database's mode back.
void restore_journal_modes(const std::string& path);

}  // namespace quillaby
