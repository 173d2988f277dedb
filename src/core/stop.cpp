#include "core/stop.h"

#include <condition_variable>
#include <mutex>

namespace quillaby {

namespace {

// The worker sets the source on the thread that starts runs while the run's
// own code reads it: the lock keeps the copy whole.
std::mutex g_lock;
std::stop_source g_source;

}  // namespace

std::stop_token run_stop_token() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_source.get_token();
}

bool run_stopped() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_source.stop_requested();
}

void stop_run() {
  std::stop_source source;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    source = g_source;
  }
  // Outside the lock: the stop callbacks of waits run right here.
  source.request_stop();
}

void set_run_stop(std::stop_source source) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_source = std::move(source);
}

bool wait_until_unless_stopped(std::chrono::steady_clock::time_point until,
                               const std::stop_token& stop) {
  // Nothing else notifies this variable: only the deadline or the stop
  // callback that the wait registers on `stop` end it.
  std::mutex m;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> hold(m);
  woken.wait_until(hold, stop, until, [] { return false; });
  return !stop.stop_requested();
}

bool wait_unless_stopped(std::chrono::steady_clock::duration d, const std::stop_token& stop) {
  return wait_until_unless_stopped(std::chrono::steady_clock::now() + d, stop);
}

}  // namespace quillaby
