/*
 * Loads whole files as bytes and looks up JSON members, both lookups testing is_object first so
 * that a value of another kind reads as absent instead of throwing.
 */
#include "site/reading.h"

#include <fstream>
#include <iterator>

#include "core/errors.h"

namespace quillaby::site {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path.string() + ": cannot be read");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string text_of(const json& j, const char* name) {
  const auto m = j.is_object() ? j.find(name) : j.end();
  if (m == j.end()) return "";
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number()) return m->dump();
  return "";
}

const json& member(const json& j, const char* name) {
  // Static, so that the reference returned for a missing member outlives the call.
  static const json none;
  const auto m = j.is_object() ? j.find(name) : j.end();
  return m == j.end() ? none : *m;
}

}  // namespace quillaby::site
