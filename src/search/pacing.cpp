#include "search/pacing.h"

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
// The service is asked for at most one page every 5 seconds; without a
// page_wait setting, requests start at least this far apart too.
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

Clock::duration RateBudget::wait_needed(Clock::time_point now) const {
  if (limit_ == 0 || sent_.size() < limit_) return Clock::duration::zero();
  const auto free_at = sent_[sent_.size() - limit_] + window_;
  return free_at > now ? free_at - now : Clock::duration::zero();
}

void RateBudget::record(Clock::time_point now) {
  sent_.push_back(now);
  while (sent_.size() > limit_) sent_.pop_front();
}

PacingClock::PacingClock() : clock_(real_clock()), budget_(kRequestsPerHour, kHour) {}

Clock::time_point PacingClock::now() const {
  std::lock_guard<std::mutex> hold(lock_);
  return clock_.now();
}

Clock::duration PacingClock::call_pace(CallKind) const {
  const std::optional<double>& page_wait = settings().page_wait;
  if (!page_wait) return kPagePace;
  return seconds(*page_wait);
}

bool PacingClock::before_call(CallKind kind, Gui& gui, const std::stop_token& stop) {
  std::lock_guard<std::mutex> hold(lock_);
  if (last_call_) {
    const auto pace = call_pace(kind);
    const auto since = clock_.now() - *last_call_;
    if (pace > Clock::duration::zero() && since < pace) {
      gui.mes(tr("wait開始します。"), 1);
      if (!clock_.sleep(pace - since, stop)) return false;
    }
  }
  if (const auto wait = budget_.wait_needed(clock_.now()); wait > Clock::duration::zero()) {
    const auto whole =
        static_cast<long long>(std::ceil(std::chrono::duration<double>(wait).count()));
    gui.mes(tr("APIの利用上限に達したので、{1}秒待ちます。", whole), 1);
    if (!clock_.sleep(wait, stop)) return false;
  }
  const auto now = clock_.now();
  budget_.record(now);
  last_call_ = now;
  return true;
}

// The pace counts from when the last request went, which may be later than
// when the previous page began.
void PacingClock::before_page(std::optional<Clock::time_point> previous, Gui& gui,
                              const std::stop_token& stop) {
  if (!previous) return;
  const auto sent = std::max(*previous, last_call().value_or(*previous));
  if (now() - sent < kPagePace) {
    gui.mes(tr("api連続取得防止の為にwait開始"), 1);
    page_pause(sent, gui, stop);
  }
}

void PacingClock::page_pause(Clock::time_point page_began, Gui& gui, const std::stop_token& stop) {
  const std::optional<double>& page_wait = settings().page_wait;
  GateClock clock;
  {
    std::lock_guard<std::mutex> hold(lock_);
    clock = clock_;
  }
  Clock::time_point until;
  if (!page_wait) {
    until = page_began + kPagePace;
  } else if (*page_wait == 0) {
    return;
  } else {
    until = clock.now() + seconds(*page_wait);
  }
  gui.mes(tr("wait開始します。"), 1);
  try {
    const auto left = until - clock.now();
    if (left > Clock::duration::zero()) clock.sleep(left, stop);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

std::optional<Clock::time_point> PacingClock::last_call() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_call_;
}

void PacingClock::set_clock(GateClock clock) {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = std::move(clock);
}

void PacingClock::set_budget(std::size_t limit, Clock::duration window) {
  std::lock_guard<std::mutex> hold(lock_);
  budget_ = RateBudget(limit, window);
}

void PacingClock::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = real_clock();
  budget_ = RateBudget(kRequestsPerHour, kHour);
  last_call_.reset();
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
