#pragma once
// The run state that the GUI thread and the worker share: the queue of
// requests made during a run and the idle flag. Its rules live with the
// worker (run/worker.h); Stop is the worker's thread's (core/stop.h).
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/site_address.h"

namespace quillaby {

class Gui;

// A request made during a run, waiting for its turn: the text as it was
// typed, pasted or dropped, and what the intake recognised in it. A plain
// text (kind none) is searched as typed with the mode selected when its turn
// comes.
struct QueuedRequest {
  std::string text;
  SiteAddress address;

  QueuedRequest(std::string t = {}, SiteAddress a = {})
      : text(std::move(t)), address(std::move(a)) {}
  QueuedRequest(const char* t) : text(t) {}
  bool operator==(const QueuedRequest& o) const { return text == o.text && address == o.address; }
};

struct RunState {
  std::atomic<bool> end_flag{true};  // idle flag; changed under `lock`
  std::mutex lock;                   // guards queue_lists and end_flag's changes
  std::deque<QueuedRequest> queue_lists;
};

// The state of the front end's Worker (or of the process's own, as in tests
// that drive the core directly): run/worker.h.
RunState& run_state();
// Puts the run state into its initial values: idle, no queue, and a fresh
// stop source, so that a run called directly is not stopped.
void reset_run_state();

// When no run is under way, reads settings_file() again, so that the next
// run uses what the file says now; a run under way keeps the settings it
// started with. Returns whether it read. Only on the thread that starts runs.
bool reread_settings_when_idle(Gui& gui);

}  // namespace quillaby
