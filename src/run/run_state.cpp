#include "run/run_state.h"

#include "core/settings.h"
#include "core/stop.h"

namespace quillaby {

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
