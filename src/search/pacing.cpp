/*
 * Paces requests by remembering when earlier ones were sent. A page of a listing first goes
 * through before_page, which may sleep in page_pause, and then, like other requests, through
 * before_call, which waits for room in both budgets and records the send. One mutex guards the
 * budgets, the counts and the replaceable clock; before_call sleeps while holding it, page_pause
 * does not. The free functions at the end forward to a single process-wide PacingClock.
 */
#include "search/pacing.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"

namespace quillaby {

namespace {

using Clock = RateBudget::Clock;

constexpr std::size_t kRequestsPerHour = 3600;
constexpr auto kHour = std::chrono::hours(1);
constexpr std::size_t kRequestsPerMinute = 60;
constexpr auto kMinute = std::chrono::minutes(1);
// The service is asked for at most one page of a listing every 5 seconds.
constexpr auto kPagePace = std::chrono::seconds(5);

GateClock real_clock() {
  return {
      [] { return Clock::now(); },
      [](Clock::duration d, const std::stop_token& stop) { return wait_unless_stopped(d, stop); }};
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// The request that blocks is the one limit_ places from the end: the next fits once that one has
// left the window. With a limit of 60 a minute, 60 times stored and the oldest sent at second 10,
// free_at is second 70, so at second 45 the wait is 25 seconds. A limit of 0 means no waiting.
Clock::duration RateBudget::wait_needed(Clock::time_point now) const {
  if (limit_ == 0 || sent_.size() < limit_) return Clock::duration::zero();
  const auto free_at = sent_[sent_.size() - limit_] + window_;
  return free_at > now ? free_at - now : Clock::duration::zero();
}

std::size_t RateBudget::used(Clock::time_point now) const {
  // A request exactly one window old no longer counts, which agrees with wait_needed giving zero
  // at that moment. The age test is needed because record trims by number, not by age.
  return static_cast<std::size_t>(std::count_if(
      sent_.begin(), sent_.end(), [&](Clock::time_point t) { return now - t < window_; }));
}

void RateBudget::record(Clock::time_point now) {
  sent_.push_back(now);
  while (sent_.size() > limit_) sent_.pop_front();
}

PacingClock::PacingClock()
    : clock_(real_clock()),
      budget_(kRequestsPerHour, kHour),
      minute_(kRequestsPerMinute, kMinute) {}

Clock::time_point PacingClock::now() const {
  std::lock_guard<std::mutex> hold(lock_);
  return clock_.now();
}

bool PacingClock::before_call(CallKind kind, Gui& gui, const std::stop_token& stop) {
  std::lock_guard<std::mutex> hold(lock_);
  // Nothing else is counted while the lock is held, so one wait for the
  // longer of the two leaves room in both.
  const auto at = clock_.now();
  const auto hour_wait = budget_.wait_needed(at);
  const auto minute_wait = minute_.wait_needed(at);
  if (const auto wait = std::max(hour_wait, minute_wait); wait > Clock::duration::zero()) {
    // Rounded up, so a wait of 2.1 seconds is announced as 3.
    const auto whole =
        static_cast<long long>(std::ceil(std::chrono::duration<double>(wait).count()));
    gui.mes(tr("APIの利用上限に達したので、{1}秒待ちます。", whole), 1);
    gui.waiting(wait_from_now(hour_wait >= minute_wait ? WaitEvent::Reason::hourly_limit
                                                       : WaitEvent::Reason::minute_limit,
                              wait));
    if (!clock_.sleep(wait, stop)) return false;
  }
  // Read again because the sleep has moved time on: recording the earlier time would free the slot
  // too soon.
  const auto now = clock_.now();
  budget_.record(now);
  minute_.record(now);
  last_call_ = now;
  // The kind is the array index, so a new CallKind needs kCallKinds raised with it.
  ++made_[static_cast<std::size_t>(kind)];
  gui.budget({static_cast<long long>(budget_.used(now)), static_cast<long long>(budget_.limit())});
  return true;
}

void PacingClock::before_page(std::optional<Clock::time_point> previous, Gui& gui,
                              const std::stop_token& stop) {
  if (!previous) return;
  const std::optional<double>& page_wait = settings().page_wait;
  const auto pace = std::max<Clock::duration>(
      kPagePace, page_wait ? seconds(*page_wait) : Clock::duration::zero());
  // now() takes the lock and releases it before page_pause takes it again; the mutex is not
  // recursive, so it must not be held across these calls.
  if (now() - *previous < pace) {
    gui.mes(tr("api連続取得防止の為にwait開始"), 1);
    page_pause(*previous, gui, stop);
  }
}

void PacingClock::page_pause(Clock::time_point page_began, Gui& gui, const std::stop_token& stop) {
  const std::optional<double>& page_wait = settings().page_wait;
  GateClock clock;
  {
    // The clock is copied so that the sleep runs without the lock and other requests can pass
    // during the pause.
    std::lock_guard<std::mutex> hold(lock_);
    clock = clock_;
  }
  Clock::time_point until;
  if (!page_wait) {
    // A page begun at second 100 and paused at second 102 waits 3 more seconds; past second 105
    // nothing is left and the sleep is skipped.
    until = page_began + kPagePace;
  } else if (*page_wait == 0) {
    return;
  } else {
    until = clock.now() + seconds(*page_wait);
  }
  gui.mes(tr("wait開始します。"), 1);
  try {
    const auto left = until - clock.now();
    gui.waiting(wait_from_now(WaitEvent::Reason::page_pause, left));
    if (left > Clock::duration::zero()) clock.sleep(left, stop);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

std::optional<Clock::time_point> PacingClock::last_call() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_call_;
}

std::size_t PacingClock::calls_made(CallKind kind) const {
  std::lock_guard<std::mutex> hold(lock_);
  return made_[static_cast<std::size_t>(kind)];
}

PacingClock::Clock::duration PacingClock::time_for(std::size_t calls) const {
  std::lock_guard<std::mutex> hold(lock_);
  return budget_.time_for(calls);
}

void PacingClock::set_clock(GateClock clock) {
  std::lock_guard<std::mutex> hold(lock_);
  // Times already recorded stay, and are compared with what the new clock returns.
  clock_ = std::move(clock);
}

void PacingClock::set_budget(std::size_t limit, Clock::duration window) {
  std::lock_guard<std::mutex> hold(lock_);
  // The new budget starts with no times recorded, so earlier requests no longer count towards the
  // hour.
  budget_ = RateBudget(limit, window);
}

void PacingClock::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = real_clock();
  budget_ = RateBudget(kRequestsPerHour, kHour);
  minute_ = RateBudget(kRequestsPerMinute, kMinute);
  last_call_.reset();
  made_ = {};
}

PacingClock& pacing() {
  static PacingClock clock;
  return clock;
}

bool api_gate(Gui& gui, CallKind kind) { return pacing().before_call(kind, gui, run_stop_token()); }

std::optional<Clock::time_point> last_api_request() { return pacing().last_call(); }

void set_gate_clock(GateClock clock) { pacing().set_clock(std::move(clock)); }

void set_gate_budget(std::size_t limit, Clock::duration window) {
  pacing().set_budget(limit, window);
}

void reset_api_gate() { pacing().reset(); }

}  // namespace quillaby
