#pragma once
// Stop, as the work of a run sees it. The worker publishes its thread's stop
// source here as a run starts; the page loop and the file steps ask whether
// Stop was pressed, and hand the token on to net/, which is only ever given
// it. The waits below end the moment Stop is asked for, not at a next poll.
#include <chrono>
#include <stop_token>

namespace quillaby {

// The token of the run under way (or of the last one).
std::stop_token run_stop_token();
// Whether Stop was asked of the run under way.
bool run_stopped();
// Stop: asks the run under way to end at its next check or wait.
void stop_run();
// Makes `source` the run's: the worker's thread as it starts; tests and
// direct callers give a fresh one for a run of their own.
void set_run_stop(std::stop_source source);

// Waits until `until`, or less when `stop` is requested meanwhile. Returns
// false when Stop cut the wait short or had already been asked.
bool wait_until_unless_stopped(std::chrono::steady_clock::time_point until,
                               const std::stop_token& stop);
bool wait_unless_stopped(std::chrono::steady_clock::duration d, const std::stop_token& stop);

}  // namespace quillaby
