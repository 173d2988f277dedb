#pragma once
// Files being written under a temporary name and not complete yet. Their
// writers register them, so that a program told to end at once (a second
// Ctrl-C) can remove them and leave no partial file behind.
#include <string>

namespace quillaby {

// Any thread. Register before the file is created; forget it once it has
// been renamed into place or removed.
void add_partial_file(const std::string& path);
void forget_partial_file(const std::string& path);

// Removes every registered file. For an exit in a hurry: the writers may
// still be running, and whatever they do next no longer matters.
void remove_partial_files() noexcept;

}  // namespace quillaby
