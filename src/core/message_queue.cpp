/*
 * Producers append under the lock and the consumer swaps the whole batch out, which empties the
 * queue and lets the next call post again.
 */
#include "core/message_queue.h"

#include <utility>

namespace quillaby {

void MessageQueue::mes(const std::string& text, int select) { push({text, select, std::nullopt}); }

void MessageQueue::progress(const Progress& p) { push({std::string(), 0, p}); }

void MessageQueue::push(QueuedCall call) {
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Replacing leaves the queue non-empty, so no post is due.
    if (call.progress && !pending_.empty() && pending_.back().progress) {
      pending_.back() = std::move(call);
      return;
    }
    post = pending_.empty() && posting_;
    pending_.push_back(std::move(call));
  }
  // Called after the lock is released, so post_ may itself use the queue.
  if (post) post_();
}

std::vector<QueuedCall> MessageQueue::take() {
  std::vector<QueuedCall> batch;
  std::lock_guard<std::mutex> hold(lock_);
  batch.swap(pending_);
  return batch;
}

void MessageQueue::stop_posting() {
  std::lock_guard<std::mutex> hold(lock_);
  posting_ = false;
}

}  // namespace quillaby
