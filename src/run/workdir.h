#pragma once
// The working folder: where setting.ini, hash.db and the downloads live.
// Started from a terminal without an option, the programs work in the current
// folder; --workdir names another; launched from the desktop they use the
// per-user folder. A folder chosen that way is prepared when it lacks its
// files, the same way for the window and the command line.
#include <string>

namespace quillaby {

// $QUILLABY_HOME when set and not empty, else $HOME/Quillaby. Throws
// FileError when neither variable is usable.
std::string user_folder();

// Creates `dir` (with its parents) when missing, and in it, when absent, a
// commented setting.ini (the example shipped with the program) and hash.db
// holding table1 with its index. Existing files are left alone. Throws
// FileError or DbError.
void prepare_workdir(const std::string& dir);

// prepare_workdir(dir), then makes it the current folder.
void enter_workdir(const std::string& dir);

// The text of the example setting.ini written into a new working folder.
const char* setting_example();

}  // namespace quillaby
