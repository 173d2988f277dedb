#pragma once
// What the site remembers between builds (site/manifest.json), so that a
// build rewrites only the pages and images whose sources changed and
// removes those it no longer makes.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace quillaby::site {

struct Manifest {
  std::map<std::string, std::string> pages;          // path -> digest of what it was made from
  nlohmann::json images = nlohmann::json::object();  // target -> {"source","bytes","mtime","w","h"}
  std::set<std::string> files;                       // the public copy's links to saved files
};

// The manifest at `path`; an empty one when there is none or it is of
// another version. Throws FileError when it cannot be read.
Manifest read_manifest(const std::filesystem::path& path);

// The manifest's text as it is written.
std::string manifest_text(const Manifest& m);

// Removes, under `out`, the pages, images and links `old` names and `now`
// does not; the paths removed.
std::vector<std::string> remove_stale(const Manifest& old, const Manifest& now,
                                      const std::filesystem::path& out);

}  // namespace quillaby::site
