#pragma once
// Our small HTTP client on libcurl. Nothing outside download/ and search/
// sees curl: callers get a body as text or a file on disk, and failures as
// HttpError / FileError naming the address or path.
//
// Each thread keeps one curl handle, so consecutive transfers of the worker
// reuse their connections.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/errors.h"
#include "net/part_file.h"

namespace quillaby {

struct NetPolicy;

// The service's stand-in for a size it will not serve: a transfer whose final
// address (after redirects) has "/photo_unavailable" in its path.
bool is_placeholder_address(const std::string& final_url);

// Thrown by http_get_to_file / _to_part when the answer is the placeholder: nothing is
// saved. Not a passing fault.
class PlaceholderImage : public HttpError {
 public:
  using HttpError::HttpError;
};

// A transfer's address, or a hop of its redirects, is not one it may go to
// (net/destinations.h): nothing is fetched from it. Not a passing fault.
class AddressRefused : public HttpError {
 public:
  using HttpError::HttpError;
};

// Stop ended the transfer; its body, if any had come, is not kept.
class TransferStopped : public HttpError {
 public:
  using HttpError::HttpError;
};

// Saving the body would leave the disk less free space than the caller
// keeps; the body is not kept, and saving more would meet the same.
class LowDiskSpace : public FileError {
 public:
  using FileError::FileError;
};

// How long a transfer may wait. `connect`: to establish the connection.
// `idle`: once connected, for any further data (the answer's headers or the
// next piece of its body). Either running out ends the transfer.
// `min_rate`, `slow`: a transfer that averages fewer than min_rate bytes a
// second over `slow` (whole seconds) is ended as a time-out too, which ends
// a trickle that keeps it from ever being idle.
struct Timeouts {
  std::chrono::milliseconds connect{35000};
  std::chrono::milliseconds idle{35000};
  long min_rate = 1024;
  std::chrono::seconds slow{60};
};

// The time-outs every transfer uses unless given its own. Tests shorten them;
// set them before starting transfers on another thread.
Timeouts transfer_timeouts();
void set_transfer_timeouts(const Timeouts& t);

// The largest body a transfer accepts: `file` for a body streamed to disk,
// `text` for one held in memory. A service that sends or announces more is
// cut off, so an endless answer fills neither the disk nor the memory. Tests
// lower them; set them before starting transfers on another thread.
// `video`: a video's body, which may be far larger than any image's. A real
// page of answers is about 1 MB, so `text` leaves ample room.
struct SizeLimits {
  std::uint64_t file = std::uint64_t{512} << 20;
  std::uint64_t text = std::uint64_t{16} << 20;
  std::uint64_t video = std::uint64_t{16} << 30;
};
SizeLimits transfer_limits();
void set_transfer_limits(const SizeLimits& l);

// Told, during every body streamed to a file on the calling thread, the
// bytes that have arrived and the length the answer announced (0: none), a
// few times a second at least while data flows. For a progress display; it
// must not throw and must return quickly.
using TransferTick = std::function<void(std::uint64_t received, std::uint64_t length)>;

// Sets the calling thread's TransferTick for its lifetime, and the one before
// it back when it ends.
class TransferTickScope {
 public:
  explicit TransferTickScope(TransferTick tick);
  ~TransferTickScope();
  TransferTickScope(const TransferTickScope&) = delete;
  TransferTickScope& operator=(const TransferTickScope&) = delete;

 private:
  TransferTick before_;
};

// The calling thread's TransferTick (empty when none is set); for a
// transfer engine that streams bodies to files on its own.
const TransferTick& transfer_tick();

// GET `url` and return its whole body (decompressed: a compressed answer is
// asked for). Redirects are followed (HTTP and HTTPS only, at most 10). Any
// final status other than 2xx (a 3xx without Location included), a body
// larger than the text limit, a failed connection or a time-out throws
// HttpError.
std::string http_get_text(const std::string& url);
std::string http_get_text(const std::string& url, const Timeouts& timeouts);

// http_get_text under `policy`: its time-outs, text limit and destinations,
// ended by `stop` within a second (TransferStopped). A refused address or
// hop throws AddressRefused.
std::string http_get_text(const std::string& url, const NetPolicy& policy, std::stop_token stop);

// GET `url` and stream its body into the file `path`. The body goes to a
// temporary file beside `path`, written in 1 MiB pieces, and is renamed to
// `path` only when the whole body has arrived; on any failure the temporary
// is removed and `path` is left as it was. Redirects as above. Throws
// HttpError (connection, time-out, a final status other than 2xx or a body
// larger than the file limit: the body is not kept), PlaceholderImage (the
// answer is the service's placeholder: not kept) or FileError (temporary not
// writable, rename failed). An HttpError tells its TransferFault.
void http_get_to_file(const std::string& url, const std::string& path);
void http_get_to_file(const std::string& url, const std::string& path, const Timeouts& timeouts);

// The same, the whole body put in place by `place` (see BodyPlacer), its
// MD5 computed as it streamed.
void http_get_to_file(const std::string& url, const std::string& path, const BodyPlacer& place);

// The same, but the whole body is handed back still beside `path`, to be put
// in place by its commit(); with with_md5 its MD5 is computed as it streams.
PartFile http_get_to_part(const std::string& url, const std::string& path);
PartFile http_get_to_part(const std::string& url, const std::string& path, const Timeouts& timeouts,
                          bool with_md5 = false);
// The same under `policy`: its time-outs, file limit, destinations and the
// disk space it keeps free (LowDiskSpace), ended by `stop` within a second
// (TransferStopped), the temporary removed.
PartFile http_get_to_part(const std::string& url, const std::string& path, const NetPolicy& policy,
                          std::stop_token stop, bool with_md5);

}  // namespace quillaby
