#pragma once
// Signal dispositions every front end (window, headless driver) sets before
// any work starts.

namespace quillaby {

// A write past the process's file-size limit (ulimit -f) would end the
// process with SIGXFSZ, leaving its temporaries behind; ignored, the write
// fails with EFBIG and is reported like a full disk. Programs we start
// inherit the ignored signal the same way.
void ignore_file_size_signal();

}  // namespace quillaby
