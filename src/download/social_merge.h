#pragma once
// The parts per-photo questions add to a photo's JSON sidecar (comments,
// notes, people, faves), put into the sidecar already written, and kept when
// the sidecar is written again from a list answer.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillaby {

// The JSON sidecar's members that per-photo questions add after "files",
// in their order: what people wrote and who is in the photo, what getInfo
// tells besides, and the photo's last update they reflect. A sidecar
// written again from a list answer keeps those it had.
inline constexpr const char* kSocialKeys[] = {
    "comments", "notes", "people", "faves", "has_people", "location", "social_last_update"};

// The social parts the earlier sidecar's text `old_text` has, kept, in the
// order they were written, under the sidecar `j` written anew.
void keep_social_parts(const std::optional<std::string>& old_text, nlohmann::ordered_json& j);

// Puts the members of `parts` (kSocialKeys only) into the JSON sidecar at
// `path`, in kSocialKeys' order after the others; the parts it had and
// `parts` lacks stay. When `taken_unknown`, the date taken is marked
// unknown (date_taken null, date_taken_unknown true). Throws FileError
// when there is no readable sidecar there.
void merge_social_parts(const std::string& path, const nlohmann::ordered_json& parts,
                        bool taken_unknown);

}  // namespace quillaby
