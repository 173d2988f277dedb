#include "dupstore/store.h"

namespace quillaby {

// The store arrives with its own change; until then these do nothing.
void sqlite_hash_db_del(Gui&) {}
std::string hash_get(const std::string&, Gui&) { return ""; }
void sqlite_hash_add(const std::string&, const std::string&, Gui&) {}
void duplicate_check(const std::string&, Gui&) {}

}  // namespace quillaby
