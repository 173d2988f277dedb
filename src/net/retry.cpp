/*
 * Turns the settings into the limits a transfer runs under, and decides after a failed transfer
 * whether to try again and how long to wait first. retry_decision takes the failure as an
 * exception pointer, lets is_passing judge it, has retry_seconds work out the wait and builds the
 * log line. It does not wait itself: retry_pause does that, given the seconds. No state is kept
 * here, so the caller counts the retries already done.
 */
#include "net/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/text.h"
#include "net/policy.h"

namespace quillaby {

namespace {

bool passing_status(long status) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

}  // namespace

NetPolicy net_policy(const Settings& s) {
  // A negative setting becomes 0 before the cast; cast as it is, it would wrap to a huge cap.
  const auto mib = [](long long n) { return static_cast<std::uint64_t>(std::max(n, 0LL)) << 20; };
  SizeLimits limits = transfer_limits();
  // The settings set the caps, above the built-in ones too; limits a test
  // set lower than those stay the lower of the two.
  const SizeLimits built_in{};
  // With 512 MiB built in and 2048 set, an untouched limit gives 2048 MiB, while one lowered to 1
  // MiB stays at 1 MiB.
  const auto cap = [](std::uint64_t now, std::uint64_t built, std::uint64_t set) {
    return now < built ? std::min(now, set) : set;
  };
  limits.file = cap(limits.file, built_in.file, mib(s.max_image_mb));
  limits.video = cap(limits.video, built_in.video, mib(s.max_video_mb));
  NetPolicy policy;
  policy.timeouts = transfer_timeouts();
  policy.limits = limits;
  policy.retry = RetryPolicy{static_cast<int>(s.retries), s.retry_wait};
  policy.keep_free = mib(s.min_free_mb);
  policy.destinations = std::make_shared<const Destinations>(
      std::vector<std::string>{s.api_base, s.web_base, s.static_base, s.geocoder_base});
  return policy;
}

bool is_passing(const HttpError& e) {
  switch (e.fault()) {
    case TransferFault::connect:
    case TransferFault::reset:
    case TransferFault::timeout:
    case TransferFault::cut_off:
    case TransferFault::service_busy:
      return true;
    case TransferFault::status:
      return passing_status(e.status());
    case TransferFault::other:
      return false;
  }
  // Reached only by a value outside the enumerators, which counts as final.
  return false;
}

// Rethrowing is how the pointer's exception type is learned; whatever is not an HttpError counts
// as final.
bool is_passing(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& h) {
    return is_passing(h);
  } catch (...) {
    return false;
  }
}

std::optional<double> retry_after_seconds(const std::string& value,
                                          std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (is_digits(value)) {
    // More digits than any wait we would honour are simply "long".
    if (value.size() > 9) return kMaxRetryWaitSeconds;
    return static_cast<double>(parse_digits(value).value_or(0));
  }
  // libcurl reads the three date forms HTTP allows.
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const double from_now =
      std::chrono::duration<double>(std::chrono::system_clock::from_time_t(when) - now).count();
  // A date already past means no wait, not a negative one.
  return std::max(0.0, from_now);
}

double retry_seconds(const RetryPolicy& policy, int k, const std::string& retry_after,
                     std::chrono::system_clock::time_point now) {
  // The wait doubles with each retry: a retry_wait of 2 gives 2, 4 and 8 seconds for k = 1, 2 and
  // 3.
  double seconds = policy.retry_wait * std::ldexp(1.0, std::max(0, k - 1));
  // The service's own request can lengthen the wait but not shorten it, and the cap below bounds
  // both.
  if (const auto asked = retry_after_seconds(retry_after, now)) seconds = std::max(seconds, *asked);
  return std::min(seconds, kMaxRetryWaitSeconds);
}

std::string seconds_text(double seconds) {
  const double rounded = std::round(seconds * 1000) / 1000;
  // Whole numbers leave here, so the zero-stripping below stops at a decimal digit: 1.25 becomes
  // "1.250", then "1.25".
  if (rounded == std::floor(rounded)) return std::to_string(static_cast<long long>(rounded));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", rounded);
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  return text;
}

std::string retry_log_line(const std::string& shown_url, const std::string& reason, double seconds,
                           int k, int retries) {
  return tr("{1}:{2}。{3}秒後に再試行します（{4}/{5}）。", shown_url, reason, seconds_text(seconds),
            k, retries);
}

RetryDecision retry_decision(std::exception_ptr failure, int retries_done,
                             const std::string& shown_url, const RetryPolicy& policy) {
  RetryDecision d;
  // With policy.retries at 3, retries_done of 0 to 2 may lead to another try, numbered 1 to 3; at
  // 3 the decision goes back untouched.
  if (retries_done >= policy.retries || !failure) return d;
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    if (!is_passing(e)) return d;
    d.retry = true;
    d.k = retries_done + 1;
    d.seconds = retry_seconds(policy, d.k, e.retry_after(), std::chrono::system_clock::now());
    d.log_line = retry_log_line(shown_url, e.reason().empty() ? e.what() : e.reason(), d.seconds,
                                d.k, policy.retries);
  } catch (...) {
  }
  return d;
}

bool retry_pause(double seconds, const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  // Clamping first keeps the conversion to the clock's integer ticks in range.
  return wait_unless_stopped(
      std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::clamp(seconds, 0.0, kMaxRetryWaitSeconds))),
      stop);
}

}  // namespace quillaby
