#pragma once
// Many body-to-file GETs at once, on the calling thread: libcurl's multi
// interface, driven while the caller waits for a result (no thread per
// transfer). HTTP/2 hosts get their transfers multiplexed over one
// connection; connections are kept and reused from one batch to the next.
//
// Each transfer behaves as http_get_to_part does (redirects, time-outs, size
// limits, the body streamed to a temporary beside its path); its result or
// its failure is handed over by take(). A transfer that meets a passing fault
// is retried on its own under the retry policy (net/retry.h), its wait
// running beside the other transfers; the lines a one-at-a-time fetch would
// have logged before each wait are handed over by take() too, so the log
// shows them in the order of the takes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "net/part_file.h"

namespace quillaby {

struct NetPolicy;

class Transfers {
 public:
  using Id = std::uint64_t;

  Transfers();
  ~Transfers();  // abandons what is still running
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Receives a retry line, to be logged.
  using RetryLog = std::function<void(const std::string& line)>;

  // Starts a GET of `url` whose body goes beside `path`, with the policy's
  // time-outs, limits and retries; `stop` ends its retry waits. With
  // with_md5 the body's MD5 is computed as it streams. Throws HttpError when
  // it cannot be started.
  Id start(const std::string& url, const std::string& path, const NetPolicy& policy,
           std::stop_token stop, bool with_md5 = false);

  // Runs the transfers until `id` has ended for good, and hands over its
  // whole body (not yet in place). Each retry line of `id` goes to `log`:
  // those of retries already made at once, the others as their failures
  // come, each before its wait. Throws the transfer's last failure
  // (HttpError, PlaceholderImage, FileError) instead. Stop ends a retry wait
  // at once, with the failure that led to it. Either way `id` is gone
  // afterwards. Meanwhile its body, and only its, is told to
  // transfer_tick(), as a one-at-a-time fetch's would be.
  PartFile take(Id id, const RetryLog& log = {});

  // Lets the running transfers go on for a moment without waiting.
  void progress();

  // Ends transfer `id` at once; its temporary is removed.
  void abandon(Id id);

  // The hosts that answered a transfer with 429 (too many requests) since
  // the last call, one entry per answer, in the order they came. The
  // transfer itself is retried as any passing fault is; what else to slow
  // down is the caller's choice.
  std::vector<std::string> busy_answers();

  // Transfers started and not yet taken or abandoned.
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The calling thread's transfers: one multi handle per thread, kept for the
// thread's life so its connections serve every page and search of a run.
Transfers& thread_transfers();

}  // namespace quillaby
