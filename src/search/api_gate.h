#pragma once
// Every request to the photo API passes this gate first, whichever search or
// queued request makes it: the page pace between one request and the next
// (also from one search's last request to the next search's first), and a
// budget of 3,600 requests in any rolling hour, past which the service
// refuses the key.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

namespace quillaby {

class Gui;

// The requests sent in the last `window`, and how long until one more fits.
class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RateBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}
  // How long to wait from `now` before one more request stays within the
  // budget; zero when it may go at once.
  Clock::duration wait_needed(Clock::time_point now) const;
  void record(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> sent_;  // oldest first, at most limit_
};

// Thrown out of a request's attempt when Stop ended a wait of the gate.
struct StoppedWaiting {};

// Waits, as needed, for the page pace and the budget, then counts one
// request. Logs "wait開始します。" before a pace wait and
// "APIの利用上限に達したので、<s>秒待ちます。" before a budget wait. Returns
// false when Stop ended a wait (nothing is counted then).
bool api_gate(Gui& gui);

// When the last request passed the gate, if any did.
std::optional<RateBudget::Clock::time_point> last_api_request();

// For tests: the time source and the sleep the gate uses (the sleep returns
// false when it was cut short by Stop), the budget's size, and a fresh start.
struct GateClock {
  std::function<RateBudget::Clock::time_point()> now;
  std::function<bool(RateBudget::Clock::duration)> sleep;
};
void set_gate_clock(GateClock clock);
void set_gate_budget(std::size_t limit, RateBudget::Clock::duration window);
// Back to the real clock and 3,600 an hour, nothing sent yet.
void reset_api_gate();

}  // namespace quillaby
