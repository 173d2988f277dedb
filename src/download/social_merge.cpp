/*
 * Carries a photo's social members across rewrites of its JSON sidecar. One function copies them
 * from the old text into a freshly built document; the other edits the file on disk, where newly
 * given members win over stored ones.
 */
#include "download/social_merge.h"

#include "core/errors.h"
#include "download/sidecar_common.h"

namespace quillaby {

using namespace sidecar;
using nlohmann::ordered_json;

// The social parts the earlier sidecar's text has, kept, in the order they
// were written, under a sidecar written anew.
void keep_social_parts(const std::optional<std::string>& old_text, ordered_json& j) {
  if (!old_text) return;
  // With exceptions off, damaged text parses to a discarded value, which is no object, so j stays
  // unchanged.
  const ordered_json earlier = ordered_json::parse(*old_text, nullptr, false);
  if (!earlier.is_object()) return;
  for (const char* key : kSocialKeys)
    if (const auto it = earlier.find(key); it != earlier.end()) j[key] = *it;
}

void merge_social_parts(const std::string& path, const ordered_json& parts, bool taken_unknown) {
  const auto old_text = read_whole(path);
  if (!old_text) throw FileError(path + ": no sidecar to add to");
  ordered_json doc = ordered_json::parse(*old_text, nullptr, false);
  if (!doc.is_object()) throw FileError(path + ": not a JSON sidecar");
  ordered_json social = ordered_json::object();
  for (const char* key : kSocialKeys) {
    if (parts.contains(key)) {
      social[key] = parts[key];
    } else if (doc.contains(key)) {
      social[key] = doc[key];
    }
    // Erased even when replaced, since assigning to an existing key would keep its old position
    // instead of moving it to the end.
    doc.erase(key);
  }
  if (taken_unknown) {
    doc["date_taken"] = nullptr;
    if (!doc.contains("date_taken_unknown")) {
      // In its place, right after the granularity.
      ordered_json placed = ordered_json::object();
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        placed[it.key()] = it.value();
        if (it.key() == "date_taken_granularity") placed["date_taken_unknown"] = true;
      }
      doc = std::move(placed);
    }
    // Without a granularity member the flag is appended here, still ahead of the social parts.
    doc["date_taken_unknown"] = true;
  }
  for (auto it = social.begin(); it != social.end(); ++it) doc[it.key()] = it.value();
  const std::string text = sidecar_text(doc);
  if (text != *old_text) put_text(path, text);
}

}  // namespace quillaby
