/*
 * A single waiting slot joins two sides: offer() fills it and wakes the thread, which takes the
 * image out, decodes it without holding the lock and appends it to the list that take() empties.
 * lock_ guards the slot and that list; last_start_ is used by the thread alone.
 */
#include "run/recent_images.h"

#include <utility>

namespace quillaby {

bool is_saved_image(const FileEvent& e) {
  return e.kind == FileEvent::Kind::saved && !e.video && !e.path.empty();
}

// own_decoder_ reads decode_, not the moved-from parameter, so decode_ must stay declared before
// it.
RecentImages::RecentImages(int size, Decode decode, std::chrono::milliseconds gap)
    : size_(size), decode_(std::move(decode)), own_decoder_(!decode_), gap_(gap) {}

RecentImages::~RecentImages() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool RecentImages::offer(const FileEvent& e) {
  if (!is_saved_image(e)) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    next_ = RecentImage{e.path, e.title, {}};
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  wake_.notify_one();
  return true;
}

std::vector<RecentImage> RecentImages::take() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(decoded_, {});
}

void RecentImages::run(std::stop_token stop) {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(hold, stop, [this] { return next_.has_value(); })) break;
    const auto due = last_start_ + gap_;
    if (std::chrono::steady_clock::now() < due) {
      // Woken early only by Stop; a newer offer meanwhile simply replaces
      // the one waiting.
      wake_.wait_until(hold, stop, due, [] { return false; });
      continue;
    }
    RecentImage job = std::move(*next_);
    // Emptied before the lock is released, so that an image offered during the decode waits in the
    // slot for the next round.
    next_.reset();
    // Counted from start to start: with a gap of 250 ms, a decode of 100 ms leaves 150 ms to wait.
    last_start_ = std::chrono::steady_clock::now();
    hold.unlock();
    try {
      bool ok = false;
      if (decode_) {
        ok = decode_(job.path, job.image);
      } else {
        std::string ignored;  // a file that cannot be read is shown by its name alone
        ok = site::decode_small(job.path, size_, job.image, ignored);
      }
      if (!ok) job.image = {};
    } catch (...) {
      job.image = {};  // nothing escapes the thread: the name still shows
    }
    hold.lock();
    decoded_.push_back(std::move(job));
    if (decoded_.size() > kKept) decoded_.erase(decoded_.begin());
  }
  hold.unlock();
  if (own_decoder_) site::end_image_thread();
}

}  // namespace quillaby
