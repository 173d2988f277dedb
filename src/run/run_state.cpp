#include "run/run_state.h"

#include "core/settings.h"
#include "core/stop.h"

namespace quillaby {

namespace {

RunState g_run_state;

}  // namespace

RunState& run_state() { return g_run_state; }

void reset_run_state() {
  std::lock_guard<std::mutex> hold(g_run_state.lock);
  g_run_state.end_flag = true;
  g_run_state.queue_lists.clear();
  set_run_stop(std::stop_source{});
}

bool reread_settings_when_idle(Gui& gui) {
  // A run sets the idle flag only after its last look at the settings, and
  // only this thread starts runs: while idle, nothing else reads them.
  if (!g_run_state.end_flag) return false;
  reread_settings(gui);
  return true;
}

}  // namespace quillaby
