#pragma once
// The calls a worker makes on the window (log lines, log clears, page field
// updates, progress), queued for the thread that owns the window. Toolkit
// free: the window supplies `post`, which asks its own thread to call take()
// soon (the toolkit's call-after).
//
// A burst of calls costs one post, not one per call: post is called only when
// a call arrives at an empty queue, so exactly one post is outstanding while
// the queue holds anything (until stop_posting). Progress reports are
// coalesced: one that directly follows another replaces it, since only the
// latest state is worth showing.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/gui.h"

namespace quillaby {

struct QueuedCall {
  std::string text;  // mes's text
  int select = 0;    // mes's select; 0 for a progress report
  std::optional<Progress> progress;
};

class MessageQueue {
 public:
  explicit MessageQueue(std::function<void()> post) : post_(std::move(post)) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Any thread. Calls post (outside the lock) when the queue was empty.
  void mes(const std::string& text, int select);
  void progress(const Progress& p);

  // Everything queued so far, oldest first; the queue is left empty.
  std::vector<QueuedCall> take();

  // From now on post is never called; calls are still queued for take().
  void stop_posting();

 private:
  void push(QueuedCall call);

  const std::function<void()> post_;
  std::mutex lock_;
  std::vector<QueuedCall> pending_;
  bool posting_ = true;
};

}  // namespace quillaby
