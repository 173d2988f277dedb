/*
 * Hands out request numbers and edits the queue whose front the worker takes. snapshot(), remove()
 * and move() lock for themselves, while enqueue_locked() relies on its caller's lock. Requests are
 * found by number, not position, since the worker may take the front one between a snapshot() and
 * a later move().
 */
#include "run/run_state.h"

#include <algorithm>

#include "core/settings.h"
#include "core/stop.h"

namespace quillaby {

RequestId next_request_id() {
  // Atomic, so threads need no lock here. The first number is 1, which leaves 0 to mean not yet
  // numbered.
  static std::atomic<RequestId> last{0};
  return ++last;
}

RequestId RunState::enqueue_locked(QueuedRequest r) {
  r.id = next_request_id();
  queue_lists.push_back(std::move(r));
  return queue_lists.back().id;
}

std::vector<QueuedRequest> RunState::snapshot() {
  std::lock_guard<std::mutex> hold(lock);
  return {queue_lists.begin(), queue_lists.end()};
}

bool RunState::remove(RequestId id) {
  std::lock_guard<std::mutex> hold(lock);
  const auto it = std::find_if(queue_lists.begin(), queue_lists.end(),
                               [id](const QueuedRequest& r) { return r.id == id; });
  if (it == queue_lists.end()) return false;
  queue_lists.erase(it);
  return true;
}

bool RunState::move(RequestId id, long by) {
  std::lock_guard<std::mutex> hold(lock);
  const auto it = std::find_if(queue_lists.begin(), queue_lists.end(),
                               [id](const QueuedRequest& r) { return r.id == id; });
  if (it == queue_lists.end()) return false;
  const long from = static_cast<long>(it - queue_lists.begin());
  const long last = static_cast<long>(queue_lists.size()) - 1;
  // An index in the queue after the removal: in A B C D, moving B by 5 clamps 6 to 3, and
  // inserting at 3 in A C D gives A C D B.
  const long to = std::clamp(from + by, 0L, last);
  QueuedRequest moving = std::move(*it);
  queue_lists.erase(it);
  queue_lists.insert(queue_lists.begin() + to, std::move(moving));
  return true;
}

void reset_run_state() {
  RunState& rs = run_state();
  std::lock_guard<std::mutex> hold(rs.lock);
  rs.end_flag = true;
  rs.queue_lists.clear();
  set_run_stop(std::stop_source{});
}

bool reread_settings_when_idle(Gui& gui) {
  // A run sets the idle flag only after its last look at the settings, and
  // only this thread starts runs: while idle, nothing else reads them.
  if (!run_state().end_flag) return false;
  reread_settings(gui);
  return true;
}

}  // namespace quillaby
