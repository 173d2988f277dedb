#pragma once
// The retry policy for passing faults, in one place: which failures are
// passing, how long to wait before each retry, the log line, and a wait that
// Stop ends at once. with_retries() runs a whole transfer with it; code that
// drives its own transfers (many at once) asks retry_decision() per failure
// and waits with retry_pause() or its own clock.
//
// Passing: a failed or refused connection, a reset, a time-out, a cut-off
// body, HTTP 408, 425, 429, 500, 502, 503, 504, and the photo service's
// "stat":"fail" code 105 (HttpError with TransferFault::service_busy).
// Nothing else is retried.
#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>

#include "core/errors.h"
#include "core/gui.h"

namespace quillaby {

// The longest wait before a retry, whatever Retry-After asks.
constexpr double kMaxRetryWaitSeconds = 600;

struct RetryPolicy {
  int retries = 4;          // retries after the first attempt; 0: none
  double retry_wait = 1.0;  // seconds before the first retry, doubled for each next one
};

// Whether a failure is passing.
bool is_passing(const HttpError& e);
bool is_passing(std::exception_ptr e);

// Seconds a Retry-After value asks for: a whole number of seconds, or an HTTP
// date (then counted from `now`). Nothing for an empty or unreadable value.
std::optional<double> retry_after_seconds(const std::string& value,
                                          std::chrono::system_clock::time_point now);

// The wait before retry k (1 for the first): retry_wait * 2^(k-1), or what
// Retry-After asks when that is longer; never more than 600 seconds.
double retry_seconds(const RetryPolicy& policy, int k, const std::string& retry_after,
                     std::chrono::system_clock::time_point now);

// The line logged before the wait: "<shown_url>:<reason>。<s>秒後に再試行します（k/n）。"
std::string retry_log_line(const std::string& shown_url, const std::string& reason, double seconds,
                           int k, int retries);

// A number of seconds as the log shows it: whole seconds without a point,
// others with at most three decimals.
std::string seconds_text(double seconds);

// What to do after a failed attempt: retry k of policy.retries after
// `seconds`, logging `log_line`; or not (the failure is lasting, or the
// retries are used up).
struct RetryDecision {
  bool retry = false;
  int k = 0;
  double seconds = 0;
  std::string log_line;
};
// `retries_done`: how many retries this transfer has had so far. `shown_url`:
// the address as the log may show it (secrets masked).
RetryDecision retry_decision(std::exception_ptr failure, int retries_done,
                             const std::string& shown_url, const RetryPolicy& policy);

// Sleeps `seconds` (at most 600), ending the moment `stop` is requested.
// Returns false when it was cut short by Stop.
bool retry_pause(double seconds, const std::stop_token& stop);

// Runs `attempt` (a callable returning a value or throwing) until it succeeds,
// fails for good, or Stop ends a wait; the last failure is rethrown. Before
// each wait the retry line is logged through gui.
template <typename Attempt>
auto with_retries(const RetryPolicy& policy, const std::stop_token& stop,
                  const std::string& shown_url, Gui& gui, Attempt&& attempt) {
  for (int done = 0;; ++done) {
    try {
      return attempt();
    } catch (...) {
      const RetryDecision d = retry_decision(std::current_exception(), done, shown_url, policy);
      if (!d.retry) throw;
      gui.mes(d.log_line, 1);
      gui.waiting(
          wait_from_now(WaitEvent::Reason::retry, std::chrono::duration<double>(d.seconds)));
      if (!retry_pause(d.seconds, stop)) throw;
    }
  }
}

}  // namespace quillaby
