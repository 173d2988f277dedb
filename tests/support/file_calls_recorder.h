#pragma once
// Watches the calls core/files makes (writes, flushes, renames) while it
// lives, and can make every write return a chosen result instead.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/files.h"

namespace quillaby::test {

class FileCallsRecorder {
 public:
  // Puts the recorder in place of the system calls; the destructor puts
  // the system calls back. One at a time, from a test's own thread.
  FileCallsRecorder();
  ~FileCallsRecorder();
  FileCallsRecorder(const FileCallsRecorder&) = delete;
  FileCallsRecorder& operator=(const FileCallsRecorder&) = delete;

  // From now on every write returns `result` (with errno `err` when it is
  // negative) and writes nothing.
  void make_writes_return(ssize_t result, int err = 0);

  // What was called, in order: "write <n>", "fsync file <path>",
  // "fsync folder <path>", "rename <from> <to>" (paths as the kernel
  // names the descriptor, or as given to rename).
  const std::vector<std::string>& calls() const { return calls_; }
  int writes() const { return writes_; }

  // "" when every rename onto `target` is followed by a flush of the
  // folder that holds it (and at least one was made); what is missing
  // otherwise, with the calls seen.
  std::string folder_synced_after_rename(const std::string& target) const;

 private:
  static ssize_t write(int fd, const void* data, std::size_t size);
  static int fsync(int fd);
  static int rename(const char* from, const char* to);

  std::vector<std::string> calls_;
  int writes_ = 0;
  std::optional<ssize_t> write_result_;
  int write_errno_ = 0;
};

}  // namespace quillaby::test
