#pragma once
// Reading metadata back as another program does: exiftool.
#include <nlohmann/json.hpp>
#include <string>

namespace quillaby::test {

// What exiftool reads from a file (an .xmp sidecar, an image), with group
// names and numbers plain; an empty object, and a test failure, when it
// reads nothing.
nlohmann::json exiftool_fields(const std::string& path);

}  // namespace quillaby::test
