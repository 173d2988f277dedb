#pragma once
// Starting outside programs: an argument list handed to the program directly,
// never through a command interpreter, and always waited for.
#include <string>
#include <vector>

namespace quillaby {

struct ProcessOptions {
  // When set, the program's standard output is collected here instead of
  // going to ours.
  std::string* capture_stdout = nullptr;
  // When not empty, the program's standard error goes to this file (created
  // or emptied); "/dev/null" discards it.
  std::string stderr_path;
  // When set, the program reads these bytes on its standard input (from an
  // anonymous file, so a program that reads little or late never blocks us).
  const std::string* stdin_text = nullptr;
};

// Runs `program` with `args` as its argv[1..] (passed unchanged: a caller that
// hands on outside text that could look like an option puts "--" before it)
// and waits for it to end. A program name containing "/" is used as a path;
// any other name is looked up on PATH, as a shell would.
//
// Returns the exit status, or 128 + the signal number if a signal ended it.
// Throws ProcessError naming the program when it cannot be started (missing,
// not executable), and FileError when collecting its output fails.
int run_process(const std::string& program, const std::vector<std::string>& args,
                const ProcessOptions& options = {});

}  // namespace quillaby
