#pragma once
// The run state that the GUI thread and the worker share: the queue of
// requests made during a run and the idle flag. Its rules live with the
// worker (run/worker.h); Stop is the worker's thread's (core/stop.h).
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/run_events.h"
#include "core/site_address.h"

namespace quillaby {

class Gui;

// A request made during a run, waiting for its turn: the text as it was
// typed, pasted or dropped, what the intake recognised in it, and the mode
// selected when it was made. A plain text (kind none) is searched as typed
// in that mode, whatever the window shows when its turn comes.
struct QueuedRequest {
  std::string text;
  SiteAddress address;
  Mode mode = Mode::search;
  RequestKind kind = RequestKind::search;  // follows from mode and address
  RequestId id = 0;                        // given when it is queued
  // The readable name it was made with ("" for none: it is named from its
  // text), as a list of albums names each album by its title.
  std::string name;

  QueuedRequest(std::string t = {}, SiteAddress a = {}, Mode m = Mode::search)
      : text(std::move(t)), address(std::move(a)), mode(m), kind(request_kind(m, address)) {}
  QueuedRequest(const char* t) : QueuedRequest(std::string(t)) {}
  // The same request, whatever number it was given.
  bool operator==(const QueuedRequest& o) const {
    return text == o.text && address == o.address && mode == o.mode;
  }
};

// A number no request of this process has had yet.
RequestId next_request_id();

struct RunState {
  std::atomic<bool> end_flag{true};  // idle flag; changed under `lock`
  std::mutex lock;                   // guards queue_lists and end_flag's changes
  std::deque<QueuedRequest> queue_lists;

  // With `lock` held by the caller: gives `r` a number of its own, appends
  // it to the queue and returns the number.
  RequestId enqueue_locked(QueuedRequest r);
  // The queue's requests, oldest first, for a list to show. Takes the lock.
  std::vector<QueuedRequest> snapshot();
  // Takes request `id` out of the queue; false when it is not queued (its
  // turn came, or it was never queued). Takes the lock.
  bool remove(RequestId id);
  // Moves request `id` `by` places towards the queue's end (negative: its
  // front), stopping at either end; false when it is not queued. Takes the
  // lock.
  bool move(RequestId id, long by);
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
