/*
 * Holds back API requests so that they keep a minimum distance and an hourly budget. One Gate,
 * shared by all callers and guarded by its mutex, keeps the clock, the budget and the time of the
 * last request. api_gate waits for the pace, then for the budget, and only then records the
 * request in both.
 */
#include "search/api_gate.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"

namespace quillaby {

namespace {

using Clock = RateBudget::Clock;

constexpr std::size_t kRequestsPerHour = 3600;
constexpr auto kHour = std::chrono::hours(1);
// Without a page_wait setting, requests start at least this far apart.
constexpr auto kPagePace = std::chrono::seconds(5);

bool real_sleep(Clock::duration d) { return wait_unless_stopped(d, run_stop_token()); }

GateClock real_clock() {
  return {[] { return Clock::now(); }, &real_sleep};
}

struct Gate {
  std::mutex lock;
  GateClock clock = real_clock();
  RateBudget budget{kRequestsPerHour, kHour};
  std::optional<Clock::time_point> last_request;
};

Gate& gate() {
  static Gate g;
  return g;
}

Clock::duration page_pace() {
  // Unset means the 5 second default, while a setting of 0 turns the pace wait off in api_gate.
  const std::optional<double>& page_wait = settings().page_wait;
  if (!page_wait) return kPagePace;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*page_wait));
}

}  // namespace

Clock::duration RateBudget::wait_needed(Clock::time_point now) const {
  if (limit_ == 0 || sent_.size() < limit_) return Clock::duration::zero();
  // With a limit of 3, a window of 60 s and requests at 0, 10 and 20 s, a call at 30 s waits for
  // the oldest to expire at 60 s, so 30 s. A limit of 0 means no budget.
  const auto free_at = sent_[sent_.size() - limit_] + window_;
  return free_at > now ? free_at - now : Clock::duration::zero();
}

void RateBudget::record(Clock::time_point now) {
  sent_.push_back(now);
  while (sent_.size() > limit_) sent_.pop_front();
}

bool api_gate(Gui& gui) {
  Gate& g = gate();
  // Held through the sleeps too, so concurrent callers pass one at a time.
  std::lock_guard<std::mutex> hold(g.lock);
  if (g.last_request) {
    const auto pace = page_pace();
    const auto since = g.clock.now() - *g.last_request;
    if (pace > Clock::duration::zero() && since < pace) {
      gui.mes(tr("wait開始します。"), 1);
      if (!g.clock.sleep(pace - since)) return false;
    }
  }
  // The clock is read again, so time spent in the pace wait counts towards the budget's window.
  if (const auto wait = g.budget.wait_needed(g.clock.now()); wait > Clock::duration::zero()) {
    const auto seconds =
        static_cast<long long>(std::ceil(std::chrono::duration<double>(wait).count()));
    gui.mes(tr("APIの利用上限に達したので、{1}秒待ちます。", seconds), 1);
    if (!g.clock.sleep(wait)) return false;
  }
  // Taken after both waits, so the next pace is measured from when the request really passes.
  const auto now = g.clock.now();
  g.budget.record(now);
  g.last_request = now;
  return true;
}

std::optional<Clock::time_point> last_api_request() {
  std::lock_guard<std::mutex> hold(gate().lock);
  return gate().last_request;
}

void set_gate_clock(GateClock clock) {
  std::lock_guard<std::mutex> hold(gate().lock);
  gate().clock = std::move(clock);
}

void set_gate_budget(std::size_t limit, Clock::duration window) {
  std::lock_guard<std::mutex> hold(gate().lock);
  gate().budget = RateBudget(limit, window);
}

void reset_api_gate() {
  Gate& g = gate();
  std::lock_guard<std::mutex> hold(g.lock);
  g.clock = real_clock();
  g.budget = RateBudget(kRequestsPerHour, kHour);
  g.last_request.reset();
}

}  // namespace quillaby
