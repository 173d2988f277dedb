#pragma once
// Move-only owners of the C handles the duplicate store uses. Each releases
// its handle with the library's own call; copying is deleted by unique_ptr.
#include <sqlite3.h>

#include <memory>

namespace quillaby {

struct SqliteCloser {
  // close_v2 also takes a handle whose open failed, which sqlite3_open_v2
  // hands out too and which must be released all the same.
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

}  // namespace quillaby
