#pragma once
// Reading JSON the lenient way the site's builder does: a member missing or
// of another kind reads as nothing, never as a fault.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quillaby::site {

// The whole file at `path`. Throws FileError when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The member `name` of `j` as text (a number as its digits); "" when absent
// or of another kind.
std::string text_of(const nlohmann::json& j, const char* name);

// The member `name` of `j`; null when absent or `j` is no object.
const nlohmann::json& member(const nlohmann::json& j, const char* name);

}  // namespace quillaby::site
