/*
 * Each lookup builds on the one before: the link to the running executable gives its folder, that
 * gives the tool folder, and a failed link read passes up as "".
 */
#include "core/install_paths.h"

#include <filesystem>
#include <system_error>

#include "core/version.h"

namespace quillaby {

namespace fs = std::filesystem;

std::string program_folder() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return "";
  return program.parent_path().string();
}

std::string installed_tool_folder() {
  const std::string folder = program_folder();
  if (folder.empty()) return "";
  // The ".." is folded as text, without touching the disk: "/opt/q/bin" joined with
  // "../libexec/quillaby" gives "/opt/q/libexec/quillaby".
  return (fs::path(folder) / kToolDirFromProgram).lexically_normal().string();
}

std::string find_tool(const std::string& name) {
  std::error_code ec;
  if (fs::exists(fs::path(name), ec)) return "./" + name;
  const std::string folder = installed_tool_folder();
  if (folder.empty()) return "";
  const fs::path installed = fs::path(folder) / name;
  if (fs::exists(installed, ec)) return installed.string();
  return "";
}

}  // namespace quillaby
