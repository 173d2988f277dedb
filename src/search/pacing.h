#pragma once
// The one pacing clock of the photo API. Every request to the API passes it,
// whichever search or queued request makes it: the page pace between one
// request and the next (also from one search's last request to the next
// search's first), the pause between the pages of a walk, and a budget of
// 3,600 requests in any rolling hour, past which the service refuses the key.
// Its waits end the moment the stop token they are given is requested.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillaby {

class Gui;

// What a request to the API is for. Both kinds are paced alike today; a kind
// that needs a pace of its own gets it in PacingClock::call_pace.
enum class CallKind {
  page,   // a page of a list (a search, an album, the account's albums)
  photo,  // one photo's details (its sidecars, a video's address)
};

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

// Thrown out of a request's attempt when Stop ended a wait of the clock.
struct StoppedWaiting {};

// The time source and the sleep the clock uses; the sleep returns false when
// `stop` cut it short. Tests give one that moves time on at once.
struct GateClock {
  std::function<RateBudget::Clock::time_point()> now;
  std::function<bool(RateBudget::Clock::duration, const std::stop_token& stop)> sleep;
};

class PacingClock {
 public:
  using Clock = RateBudget::Clock;

  PacingClock();

  Clock::time_point now() const;

  // Waits, as needed, for the page pace since the last request and for the
  // budget, then counts one request. Logs "wait開始します。" before a pace
  // wait and "APIの利用上限に達したので、<s>秒待ちます。" before a budget
  // wait. Returns false when Stop ended a wait (nothing is counted then).
  bool before_call(CallKind kind, Gui& gui, const std::stop_token& stop);

  // Before a page of a walk whose previous page began at `previous` (none for
  // the first): when the service was asked less than 5 seconds ago, by that
  // page or by any request since, logs "api連続取得防止の為にwait開始" and
  // makes the page pause counted from then.
  void before_page(std::optional<Clock::time_point> previous, Gui& gui,
                   const std::stop_token& stop);

  // The pause between pages. With page_wait unset it lasts until 5 seconds
  // have passed since page_began; with page_wait 0 there is no pause and no
  // message; otherwise it lasts page_wait seconds.
  void page_pause(Clock::time_point page_began, Gui& gui, const std::stop_token& stop);

  // When the last request passed the clock, if any did.
  std::optional<Clock::time_point> last_call() const;

  void set_clock(GateClock clock);
  void set_budget(std::size_t limit, Clock::duration window);
  // Back to the real clock and 3,600 an hour, nothing sent yet.
  void reset();

 private:
  Clock::duration call_pace(CallKind kind) const;

  // Held through a request's waits, so that requests from several threads
  // are paced one after the other.
  mutable std::mutex lock_;
  GateClock clock_;
  RateBudget budget_;
  std::optional<Clock::time_point> last_call_;
};

// The process's clock: one for every search and queued request of a run and
// from one run to the next.
PacingClock& pacing();

// The clock's calls under the names the page loop and the tests know, with
// the run's stop token.
bool api_gate(Gui& gui, CallKind kind = CallKind::page);
std::optional<RateBudget::Clock::time_point> last_api_request();
void set_gate_clock(GateClock clock);
void set_gate_budget(std::size_t limit, RateBudget::Clock::duration window);
void reset_api_gate();

}  // namespace quillaby
