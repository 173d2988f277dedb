#pragma once
// The content-digest duplicate store "hash.db" (table1, column hash).
#include <string>

namespace quillaby {

class Gui;

// Start of every run: empties table1 when hash_sqlite_auto_del is 1.
void sqlite_hash_db_del(Gui& gui);

// MD5 of the file's bytes as 32 lower-case hexadecimal digits. Throws
// FileError when the file cannot be read.
std::string hash_get(const std::string& hozon_path, Gui& gui);

// Deletes the file when the digest is known, stores the digest otherwise.
void sqlite_hash_add(const std::string& hash, const std::string& hozon_path, Gui& gui);

// The check run after a fetch when hash_sqlite is 1:
// sqlite_hash_add(hash_get(path), path), every failure reported.
void duplicate_check(const std::string& hozon_path, Gui& gui);

}  // namespace quillaby
