/*
 * Turns files and folder listings into plain strings that a test can compare directly.
 */
#include "test_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillaby::test {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a folder that can't be opened gives an end iterator instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillaby::test
