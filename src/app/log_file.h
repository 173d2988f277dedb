#pragma once
// The whole log, kept on disk beside the window's capped view of it:
// quillaby.log in the given folder, renamed to quillaby.log.1 (and the older
// ones one number up, the oldest dropped) once it has grown past its limit.
// Toolkit-free; the window owns one.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/files.h"

namespace quillaby_app {

// $XDG_STATE_HOME/quillaby/log, or ~/.local/state/quillaby/log when that is
// not set.
std::string default_log_folder();

class LogFile {
 public:
  // Opens lazily: a folder that cannot be made only means no file.
  explicit LogFile(std::string folder, std::size_t limit_bytes = 4 << 20, int kept = 4);

  // Appends `text` (whole lines). Failures are swallowed after the first,
  // which is returned: a log that cannot be written must not stop the run.
  // Returns "" when written, or why not.
  std::string append(std::string_view text);

  const std::string& path() const { return path_; }

 private:
  void rotate();
  bool open();

  std::string folder_;
  std::string path_;
  std::size_t limit_;
  int kept_;
  std::size_t size_ = 0;
  quillaby::UniqueFd fd_;
  bool failed_ = false;
};

}  // namespace quillaby_app
