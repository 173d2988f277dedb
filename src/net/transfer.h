#pragma once
// Inside the HTTP client: the pieces the one-transfer functions (http.cpp)
// and the many-transfer engine (transfers.cpp) share. Nothing outside
// src/net includes this header.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "net/http.h"
#include "net/part_file.h"

namespace quillaby::net_detail {

using Clock = std::chrono::steady_clock;

// curl_global_init, once per process. Throws HttpError.
void global_init_once();

// Owns one curl easy handle.
class CurlEasy {
 public:
  CurlEasy() = default;
  explicit CurlEasy(CURL* h) : h_(h) {}
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CurlEasy(CurlEasy&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  CurlEasy& operator=(CurlEasy&& o) noexcept {
    if (this != &o) {
      if (h_) curl_easy_cleanup(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~CurlEasy() {
    if (h_) curl_easy_cleanup(h_);
  }
  CURL* get() const { return h_; }

 private:
  CURL* h_ = nullptr;
};

// A new easy handle. Throws HttpError.
CurlEasy new_easy();

// Watches one transfer for silence: once connected, any wait for data longer
// than `idle` ends it. Connecting is bounded by curl's own connect time-out.
struct Watch {
  CURL* easy = nullptr;
  Clock::duration idle{};
  Clock::time_point last = Clock::now();
  curl_off_t last_dlnow = -1;
  bool connected = false;
  bool expired = false;
  std::string retry_after;  // of the latest answer's headers
  bool ticks = false;       // tell transfer_tick() how the body comes on

  void touch() {
    connected = true;
    last = Clock::now();
  }
};

// One GET whose body streams into a PartFile beside `path`, set up on an easy
// handle that it does not own. curl keeps pointers into it while the transfer
// runs, so it stays where it was made.
class FileTransfer {
 public:
  // Sets the handle's options. Throws HttpError.
  // With with_md5, the body's MD5 is computed as it streams.
  FileTransfer(CURL* easy, std::string url, std::string path, const Timeouts& timeouts,
               std::uint64_t limit, bool with_md5);
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Once curl has ended the transfer with `rc`: the whole body, not yet in
  // place, or HttpError / PlaceholderImage / FileError as http_get_to_file
  // describes.
  PartFile finish(CURLcode rc);

  // Whether transfer_tick() is told how the body comes on.
  void set_ticks(bool on) { watch_.ticks = on; }

  CURL* easy() const { return easy_; }
  const std::string& url() const { return url_; }

 private:
  static size_t on_body(char* p, size_t size, size_t n, void* ud);

  CURL* easy_;
  std::string url_;
  std::string path_;
  Timeouts timeouts_;
  Watch watch_;
  char errbuf_[CURL_ERROR_SIZE];
  std::optional<PartFile> file_;
  long bad_status_ = 0;
  std::exception_ptr error_;
  std::uint64_t limit_ = 0;
  bool with_md5_ = false;
  std::uint64_t received_ = 0;
  bool too_large_ = false;
  bool placeholder_ = false;
};

}  // namespace quillaby::net_detail
