/*
 * Turns the record of a build into JSON text and back, and deletes what a later build no longer
 * makes. A record that is absent, malformed or of another version reads as empty, which leaves the
 * deletion step nothing to remove.
 */
#include "site/manifest.h"

#include <system_error>

#include "site/reading.h"

namespace quillaby::site {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bumped when the manifest's meaning changes: an older one is then ignored.
constexpr int kManifestVersion = 1;

}  // namespace

Manifest read_manifest(const fs::path& path) {
  Manifest m;
  std::error_code ec;
  if (!fs::exists(path, ec)) return m;
  // With exceptions off, broken text gives a discarded value, which is no object and fails the
  // next test.
  json doc = json::parse(read_text(path), nullptr, false);
  if (!doc.is_object() || member(doc, "version") != kManifestVersion) return m;
  if (doc.contains("pages") && doc["pages"].is_object())
    for (auto it = doc["pages"].begin(); it != doc["pages"].end(); ++it)
      if (it->is_string()) m.pages[it.key()] = it->get<std::string>();
  if (doc.contains("images") && doc["images"].is_object()) m.images = doc["images"];
  // Deletion later joins these names to the output folder: files/a.jpg is kept, files/../x and
  // even files/a..b are dropped.
  if (doc.contains("files") && doc["files"].is_array())
    for (const json& f : doc["files"])
      if (f.is_string() && f.get<std::string>().rfind("files/", 0) == 0 &&
          f.get<std::string>().find("..") == std::string::npos)
        m.files.insert(f.get<std::string>());
  return m;
}

std::string manifest_text(const Manifest& m) {
  json pages_json = json::object();
  for (const auto& [path, digest] : m.pages) pages_json[path] = digest;
  // Indent 0 still breaks lines between entries; replace turns invalid UTF-8 into U+FFFD where the
  // default handler would throw.
  return json{{"version", kManifestVersion},
              {"pages", pages_json},
              {"images", m.images},
              {"files", m.files}}
      .dump(0, ' ', false, json::error_handler_t::replace);
}

// Pages and images the last build made that this one did not.
std::vector<std::string> remove_stale(const Manifest& old, const Manifest& now,
                                      const fs::path& out) {
  std::vector<std::string> removed;
  std::error_code ec;
  // remove returns false for a file already gone or on failure, so such a path is not listed and
  // the loop goes on.
  for (const auto& [path, digest] : old.pages)
    if (!now.pages.count(path) && fs::remove(out / path, ec)) removed.push_back(path);
  for (auto it = old.images.begin(); it != old.images.end(); ++it)
    if (!now.images.contains(it.key()) && fs::remove(out / it.key(), ec))
      removed.push_back(it.key());
  // A photo made private since is no longer in the public copy at all.
  for (const std::string& path : old.files)
    if (!now.files.count(path) && fs::remove(out / path, ec)) removed.push_back(path);
  return removed;
}

}  // namespace quillaby::site
