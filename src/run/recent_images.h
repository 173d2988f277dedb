#pragma once
// The newest images a run saved, decoded small for a front end to show (the
// window's strip). Only a saved image is ever decoded, never a video, a
// refused body or a file that was already there, and only from the file on
// disk: nothing more is asked of the service. Decoding runs on a thread of
// its own, at most one decode per gap, and always of the newest image
// offered: a run that saves faster than that has its images in between
// passed over rather than queued, so the cost stays flat whatever the file
// rate.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/run_events.h"
#include "site/images.h"

namespace quillaby {

// Whether a file's event tells of an image now saved on disk.
bool is_saved_image(const FileEvent& e);

struct RecentImage {
  std::string path;
  std::string title;
  site::SmallImage image;  // empty when the file could not be decoded
};

class RecentImages {
 public:
  // Reads one file into `out`, false when it cannot be decoded.
  using Decode = std::function<bool(const std::string& path, site::SmallImage& out)>;
  // At most four decodes a second.
  static constexpr std::chrono::milliseconds kGap{250};
  // The images kept for take() at most, newest last.
  static constexpr std::size_t kKept = 8;

  // Decodes to at most `size` pixels a side with libvips, unless `decode`
  // is given.
  explicit RecentImages(int size, Decode decode = {}, std::chrono::milliseconds gap = kGap);
  // Ends the thread; a decode under way is let finish, a waiting one dropped.
  ~RecentImages();
  RecentImages(const RecentImages&) = delete;
  RecentImages& operator=(const RecentImages&) = delete;

  // Any thread. A saved image becomes the next to decode, in place of one
  // offered before and not yet started; any other file is passed over.
  // Whether it was taken.
  bool offer(const FileEvent& e);
  // The images decoded since the last call, oldest first.
  std::vector<RecentImage> take();

 private:
  void run(std::stop_token stop);

  const int size_;
  const Decode decode_;
  const bool own_decoder_;
  const std::chrono::milliseconds gap_;
  std::mutex lock_;
  std::condition_variable_any wake_;
  std::optional<RecentImage> next_;
  std::vector<RecentImage> decoded_;
  std::chrono::steady_clock::time_point last_start_{};
  // Started with the first image offered: a strip never shown costs nothing.
  // Last, so that it is joined before anything above goes.
  std::jthread thread_;
};

}  // namespace quillaby
