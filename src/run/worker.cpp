#include "run/worker.h"

#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "account/sign_in.h"
#include "account/token_store.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/url.h"
#include "dupstore/store.h"
#include "run/address.h"
#include "run/run_state.h"
#include "search/address_run.h"
#include "search/page_loop.h"
#include "search/sidecar_step.h"

namespace quillaby {

namespace {

// Only the GUI thread makes, starts and joins workers, so these need no lock.
Worker* g_owner = nullptr;
SearchFunction g_search;  // set only while no worker runs

Worker& owner() {
  if (g_owner) return *g_owner;
  // Without a front end (tests of the core): the process's own, made on
  // first use; it registers itself like any other.
  static Worker own;
  return own;
}

void search(const WorkRequest& r, Gui& gui) {
  if (r.address.kind != AddressKind::none) {
    address_main_loop(r.address, gui);
  } else if (g_search) {
    g_search(r.enc_tag, r.dec_tag, gui);
  } else {
    flicker_main_loop(r.enc_tag, r.dec_tag, gui);
  }
}

// The service refused the token: nothing more of this run can succeed, so
// it ends as after Stop, the queue discarded, with the line saying why: a
// one-line error report, which the command line's exit status counts.
void sign_in_rejected(Gui& gui) {
  stop_run();
  gui.error_line(tr(kSignInInvalid));
}

// Step 4, under the run-state lock held by the caller: discard what is left
// of the queue, say so, and become idle.
void finish_locked(RunState& rs, Gui& gui) {
  rs.queue_lists.clear();
  report_repeated_store_failures(gui);
  gui.mes(tr("終わりました。"), 1);
  rs.end_flag = true;
}

void work_off_queue(RunState& rs, Gui& gui) {
  int counter = 0;
  for (;;) {
    QueuedRequest queued;
    {
      std::lock_guard<std::mutex> hold(rs.lock);
      if (run_stopped() || rs.queue_lists.empty()) {
        finish_locked(rs, gui);
        return;
      }
      queued = std::move(rs.queue_lists.front());
      rs.queue_lists.pop_front();
    }
    ++counter;
    gui.mes(tr("{1}個目のキューを処理します。。", counter), 1);
    try {
      if (queued.address.kind != AddressKind::none) {
        gui.mes(tr("{1}をダウンロードします。", address_message(queued.address)), 1);
        search(WorkRequest{"", "", queued.address}, gui);
      } else {
        // Queued texts are searched as typed, with the mode selected now.
        search(WorkRequest{encode_query_text(queued.text), queued.text, {}}, gui);
      }
    } catch (const SignInRejected&) {
      sign_in_rejected(gui);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
}

// The worker thread's body, on the run state of the Worker that runs it.
void run(RunState& rs, const WorkRequest& first, Gui& gui) {
  try {
    load_session_for_run(gui);
    reset_sidecar_run();
    try {
      sqlite_hash_db_del(gui);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
    if (!run_stopped()) {
      bool rejected = false;
      try {
        search(first, gui);
      } catch (const SignInRejected&) {
        sign_in_rejected(gui);
        rejected = true;
      } catch (...) {
        QB_ERROR_MES(gui);
      }
      std::size_t waiting = 0;
      {
        std::lock_guard<std::mutex> hold(rs.lock);
        waiting = rs.queue_lists.size();
      }
      if (waiting != 0 && !rejected) gui.mes(tr("{1}個のキューを処理します。。", waiting), 1);
    }
    work_off_queue(rs, gui);
  } catch (...) {
    // Last resort: whatever went wrong, the program must become idle again.
    QB_ERROR_MES(gui);
    std::lock_guard<std::mutex> hold(rs.lock);
    if (!rs.end_flag) finish_locked(rs, gui);
  }
}

}  // namespace

void main_sub(const std::string& enc_tag, const std::string& dec_tag, Gui& gui) {
  main_sub(WorkRequest{enc_tag, dec_tag, {}}, gui);
}

void main_sub(const WorkRequest& first, Gui& gui) { run(run_state(), first, gui); }

RunState& run_state() { return owner().state(); }

Worker::Worker() : outer_(g_owner) { g_owner = this; }

Worker::~Worker() {
  stop();
  join();
  if (g_owner == this) g_owner = outer_;
}

void Worker::start(const WorkRequest& first, Gui& gui) {
  join();
  // The thread waits until its stop source is the run's: a check or a Stop
  // in between must see this run's, not the last one's.
  auto published = std::make_shared<std::latch>(1);
  // The thread is handed its owner's state rather than looking the owner up:
  // the front end may make or drop a Worker of its own meanwhile.
  thread_ = std::jthread([this, first, &gui, published](std::stop_token) {
    published->wait();
    run(state_, first, gui);
  });
  set_run_stop(thread_.get_stop_source());
  published->count_down();
}

void Worker::stop() {
  if (thread_.joinable()) thread_.request_stop();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void start_worker(const WorkRequest& first, Gui& gui) { owner().start(first, gui); }

void start_worker(const std::string& enc_tag, const std::string& dec_tag, Gui& gui) {
  start_worker(WorkRequest{enc_tag, dec_tag, {}}, gui);
}

void set_search_function(SearchFunction f) { g_search = std::move(f); }

void join_worker() { owner().join(); }

void stop_worker() { owner().stop(); }

}  // namespace quillaby
