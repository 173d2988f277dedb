#pragma once
// The one pacing clock of the photo API. Every request to the API passes it,
// whichever search or queued request makes it. Two budgets hold for every
// request of any kind: 3,600 in any rolling hour, past which the service
// refuses the key, and 60 in any rolling minute, so that a burst of look-ups
// does not spend the hour in its first minutes. Within them a request goes
// as soon as it is asked for; the one other pause is between the pages of
// one listing, which the service is asked for at most every 5 seconds.
// Its waits end the moment the stop token they are given is requested.
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillaby {

class Gui;

// What a request to the API is for. Every kind counts in both budgets; a
// listing's next page has waited for the page pause too (before_page).
enum class CallKind {
  first_page,  // the first page of a listing (a search, an album, the album list, ...)
  next_page,   // a later page of the same listing
  lookup,      // one look-up: a photo's details, a name, an address, the licence table
};
constexpr std::size_t kCallKinds = 3;

// The requests sent in the last `window`, and how long until one more fits.
class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RateBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}
  // How long to wait from `now` before one more request stays within the
  // budget; zero when it may go at once.
  Clock::duration wait_needed(Clock::time_point now) const;
  void record(Clock::time_point now);
  // How many requests were sent within the window before `now`.
  std::size_t used(Clock::time_point now) const;
  std::size_t limit() const { return limit_; }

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

  // Waits, as needed, for the hour's and the minute's budgets, then counts
  // one request of `kind` and tells gui the hour's budget used. Logs
  // "APIの利用上限に達したので、<s>秒待ちます。" before a wait for either. Returns false when Stop
  // ended a wait (nothing is counted then).
  bool before_call(CallKind kind, Gui& gui, const std::stop_token& stop);

  // Before a page of a listing whose previous page began at `previous` (none
  // for the first): when that was less than 5 seconds ago (or page_wait
  // seconds, when that is longer), logs "api連続取得防止の為にwait開始" and
  // makes the page pause counted from then. Other requests made meanwhile
  // do not move it.
  void before_page(std::optional<Clock::time_point> previous, Gui& gui,
                   const std::stop_token& stop);

  // The pause between pages. With page_wait unset it lasts until 5 seconds
  // have passed since page_began; with page_wait 0 there is no pause and no
  // message; otherwise it lasts page_wait seconds.
  void page_pause(Clock::time_point page_began, Gui& gui, const std::stop_token& stop);

  // When the last request passed the clock, if any did.
  std::optional<Clock::time_point> last_call() const;

  // How many requests of `kind` passed the clock since it was last reset.
  std::size_t calls_made(CallKind kind) const;

  void set_clock(GateClock clock);
  // The hour's budget; the minute's stays.
  void set_budget(std::size_t limit, Clock::duration window);
  // Back to the real clock, 3,600 an hour and 60 a minute, nothing sent yet.
  void reset();

 private:
  // Held through a request's waits, so that requests from several threads
  // are paced one after the other.
  mutable std::mutex lock_;
  GateClock clock_;
  RateBudget budget_;
  RateBudget minute_;
  std::optional<Clock::time_point> last_call_;
  std::array<std::size_t, kCallKinds> made_{};
};

// The process's clock: one for every search and queued request of a run and
// from one run to the next.
PacingClock& pacing();

// The clock's calls under the names the page loop and the tests know, with
// the run's stop token.
bool api_gate(Gui& gui, CallKind kind);
std::optional<RateBudget::Clock::time_point> last_api_request();
void set_gate_clock(GateClock clock);
void set_gate_budget(std::size_t limit, RateBudget::Clock::duration window);
void reset_api_gate();

}  // namespace quillaby
