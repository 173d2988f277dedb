#include "run/worker.h"

#include <mutex>
#include <thread>

#include "account/sign_in.h"
#include "account/token_store.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "dupstore/store.h"
#include "run/address.h"
#include "run/percent.h"
#include "run/run_state.h"
#include "search/address_run.h"
#include "search/page_loop.h"
#include "search/sidecar_step.h"

namespace quillaby {

namespace {

// Only the GUI thread starts and joins workers, so the handle needs no lock.
std::thread g_worker;
SearchFunction g_search;  // set only while no worker runs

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
// it ends as after Stop, the queue discarded, with the line saying why.
void sign_in_rejected(Gui& gui) {
  run_state().main_loop = false;
  gui.mes(tr(kSignInInvalid), 1);
}

// Step 4, under the run-state lock held by the caller: discard what is left
// of the queue, say so, and become idle.
void finish_locked(Gui& gui) {
  RunState& rs = run_state();
  rs.queue_lists.clear();
  gui.mes(tr("終わりました。"), 1);
  rs.end_flag = true;
}

void work_off_queue(Gui& gui) {
  RunState& rs = run_state();
  int counter = 0;
  for (;;) {
    QueuedRequest queued;
    {
      std::lock_guard<std::mutex> hold(rs.lock);
      if (!rs.main_loop || rs.queue_lists.empty()) {
        finish_locked(gui);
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
        search(WorkRequest{percent_encode(queued.text), queued.text, {}}, gui);
      }
    } catch (const SignInRejected&) {
      sign_in_rejected(gui);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
}

}  // namespace

void main_sub(const std::string& enc_tag, const std::string& dec_tag, Gui& gui) {
  main_sub(WorkRequest{enc_tag, dec_tag, {}}, gui);
}

void main_sub(const WorkRequest& first, Gui& gui) {
  RunState& rs = run_state();
  try {
    load_session_for_run(gui);
    reset_sidecar_run();
    try {
      sqlite_hash_db_del(gui);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
    if (rs.main_loop) {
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
    work_off_queue(gui);
  } catch (...) {
    // Last resort: whatever went wrong, the program must become idle again.
    QB_ERROR_MES(gui);
    std::lock_guard<std::mutex> hold(rs.lock);
    if (!rs.end_flag) finish_locked(gui);
  }
}

void start_worker(const WorkRequest& first, Gui& gui) {
  if (g_worker.joinable()) g_worker.join();
  g_worker = std::thread([first, &gui] { main_sub(first, gui); });
}

void start_worker(const std::string& enc_tag, const std::string& dec_tag, Gui& gui) {
  start_worker(WorkRequest{enc_tag, dec_tag, {}}, gui);
}

void set_search_function(SearchFunction f) { g_search = std::move(f); }

void join_worker() {
  if (g_worker.joinable()) g_worker.join();
}

}  // namespace quillaby
