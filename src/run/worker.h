#pragma once
// The worker run: one thread at a time runs the starting request's search and
// then every queued request, oldest first. The front end owns the Worker
// that holds the thread; Stop is that thread's stop source, which the run's
// code reaches through core/stop.h.
#include <functional>
#include <string>
#include <thread>

#include "core/gui.h"
#include "core/site_address.h"
#include "run/run_state.h"

namespace quillaby {

class Gui;

// The request that starts a run: the query and the search name the intake
// computed, or a recognised address of the site (kind not none), which
// brings its own.
struct WorkRequest {
  std::string enc_tag;
  std::string dec_tag;
  SiteAddress address;
  // The mode selected when the request was made: the search keeps it to
  // its end, whatever the window shows meanwhile.
  Mode mode = Mode::search;
  RequestId id = 0;  // 0: the run gives it one
  std::string text;  // the request as typed ("" for dec_tag)
  // Work of the program's own to run in place of a search (the browsable
  // copy's build): it has the worker's thread, its Stop and its end, and
  // requests made meanwhile wait for it in the queue.
  std::function<void(Gui&)> job = {};
  // The readable name it was made with (see QueuedRequest::name).
  std::string name = {};
};

// The kind and the readable name request `r` is listed under until its run
// learns a better name.
void describe_request(const WorkRequest& r, RequestEvent& e);
// When `r` is the signed-in account's backup ("me", or the account's id or
// name as a user), `e` is of kind account and named "Account backup
// (alice)"; otherwise `e` is left as it is.
void name_account_backup(const WorkRequest& r, RequestEvent& e);

// The worker thread's body, on run_state(). Catches everything. The form
// without a WorkRequest takes the mode gui.mode() gives when it is called.
void main_sub(const WorkRequest& first, Gui& gui);
void main_sub(const std::string& enc_tag, const std::string& dec_tag, Gui& gui);

// The owner of the worker thread and of its run state (the queue and the
// idle flag). The front end (the window, the command line) holds one for
// the program's life; while it exists, start_worker, join_worker,
// stop_worker and run_state() reach it. Only the thread that starts runs
// calls its members.
class Worker {
 public:
  Worker();
  // Stops a run under way and waits for it, so that no worker outlives the
  // front end whose Gui it reports to.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts a new thread running what main_sub runs, on this owner's state,
  // its stop source made the run's. Call only after clearing the idle flag
  // (the intake does). A finished previous thread is joined first.
  void start(const WorkRequest& first, Gui& gui);
  // Stop: the run ends at its next check, and its waits end at once.
  void stop();
  // Waits for the thread, if any, to finish.
  void join();

  // The queue and the idle flag of this owner's runs.
  RunState& state() { return state_; }

 private:
  RunState state_;  // outlives thread_, which is joined first
  std::jthread thread_;
  Worker* outer_ = nullptr;  // the owner this one stands in for while it lives
};

// Calls on the front end's Worker (or, with none, as in tests that drive the
// core directly, on one of the process's own).
void start_worker(const WorkRequest& first, Gui& gui);
void start_worker(const std::string& enc_tag, const std::string& dec_tag, Gui& gui);
// Starts `job` on the worker when no run is under way; false (and nothing
// started) while one is. Only on the thread that starts runs.
bool start_job(std::function<void(Gui&)> job, Gui& gui);
// Called by the GUI thread when the main loop has ended, and by tests.
void join_worker();
void stop_worker();

// The search each plain request runs; search_main_loop in the request's
// mode unless a test swaps it (gui.mode() then answers the request's mode).
// Recognised addresses always run address_main_loop.
// An empty function restores the real search.
using SearchFunction =
    std::function<void(const std::string& text_st, const std::string& fol_text, Gui& gui)>;
void set_search_function(SearchFunction search);

}  // namespace quillaby
