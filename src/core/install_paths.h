#pragma once
// Where an installed Quillaby keeps its private files, found from the
// program's own location so that an installed tree works wherever it is
// unpacked (a package root, a prefix of the user's choosing).
#include <string>

namespace quillaby {

// The folder that holds the running program; "" when it cannot be read.
std::string program_folder();

// The folder of the private tools beside the running program
// ("<bin>/../libexec/quillaby" for the usual layout). "" when the program's
// location cannot be read.
std::string installed_tool_folder();

// The companion program `name`: "./name" when the working folder has it (the
// design's place), else the installed one, else "".
std::string find_tool(const std::string& name);

}  // namespace quillaby
