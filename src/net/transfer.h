#pragma once
// Inside the HTTP client: the pieces the one-transfer functions (http.cpp)
// and the many-transfer engine (transfers.cpp) share. Nothing outside
// src/net includes this header.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "net/destinations.h"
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

// What one transfer may do besides reach its address.
struct Terms {
  Timeouts timeouts;
  std::uint64_t limit = 0;      // the largest body
  std::uint64_t keep_free = 0;  // a file's body: the disk's free space it leaves
  std::stop_token stop;         // ends the transfer within a second
  std::shared_ptr<const Destinations> destinations;  // none: any http(s) address
};

// The terms of a transfer on its own: the time-outs given, the limit of its
// kind, no destinations and no Stop, as a caller without a policy has.
Terms plain_terms(const Timeouts& timeouts, std::uint64_t limit);
// The terms `policy` sets, with the limit of the transfer's kind.
Terms policy_terms(const NetPolicy& policy, std::uint64_t limit, std::stop_token stop);

// Watches one transfer for silence: once connected, any wait for data longer
// than `idle` ends it. Connecting is bounded by curl's own connect time-out.
// It also ends the transfer on Stop, and holds every hop to the
// destinations: `refused` tells why one was not made.
struct Watch {
  CURL* easy = nullptr;
  Clock::duration idle{};
  Clock::time_point last = Clock::now();
  curl_off_t last_dlnow = -1;
  bool connected = false;
  bool expired = false;
  std::string retry_after;  // of the latest answer's headers
  bool ticks = false;       // tell transfer_tick() how the body comes on
  std::stop_token stop;
  std::optional<Clock::time_point> stop_seen;
  bool stopped = false;
  const Destinations* destinations = nullptr;
  std::string first_url;
  // The hop last found allowed: curl asks again before each request and on
  // each new connection, and reading an address takes far longer than
  // comparing it.
  std::string allowed_url;
  std::string refused;
  bool check_addresses = true;  // false through a proxy, which connects for us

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
  FileTransfer(CURL* easy, std::string url, std::string path, Terms terms, bool with_md5);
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
  // Throws LowDiskSpace when the rest of the body would leave the disk too
  // little free space.
  void check_room();

  CURL* easy_;
  std::string url_;
  std::string path_;
  Terms terms_;
  Watch watch_;
  char errbuf_[CURL_ERROR_SIZE];
  std::optional<PartFile> file_;
  long bad_status_ = 0;
  std::exception_ptr error_;
  bool with_md5_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t room_checked_at_ = 0;  // received_ at the last check_room()
  bool too_large_ = false;
  bool placeholder_ = false;
};

}  // namespace quillaby::net_detail
