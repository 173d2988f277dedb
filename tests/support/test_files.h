#pragma once
// Reading back what a run left on disk.
#include <filesystem>
#include <string>
#include <vector>

namespace quillaby::test {

// The file's bytes; "" when it cannot be read.
std::string read_all(const std::filesystem::path& path);

// The names in a folder, sorted; none for a missing folder.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace quillaby::test
