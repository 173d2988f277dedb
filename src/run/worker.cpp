#include "run/worker.h"

#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "account/session.h"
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
#include "search/account_run.h"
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

// The service refused the token: nothing more of this run can succeed, so
// it ends as after Stop, the queue discarded, with the line saying why: a
// one-line error report, which the command line's exit status counts.
void sign_in_rejected(Gui& gui) {
  stop_run();
  gui.error_line(tr(kSignInInvalid));
}

// The readable name a request is listed under until its run learns a
// better one.
std::string request_name(const WorkRequest& r) {
  if (!r.name.empty()) return r.name;
  switch (r.address.kind) {
    case AddressKind::none:
      return r.dec_tag.empty() ? r.text : r.dec_tag;
    case AddressKind::user:
    case AddressKind::favorites:
      return r.address.user;
    default:
      return r.address.name.empty() ? r.address.id : r.address.name;
  }
}

// One request's part of the run: its events carry its number, its mode is
// the one it was made with whatever the window shows meanwhile, and what
// becomes of its files is summed for the event that ends it.
class RequestScope final : public ForwardingGui {
 public:
  RequestScope(Gui& inner, const WorkRequest& r) : ForwardingGui(inner) {
    event_.id = r.id;
    describe_request(r, event_);
    event_.mode = r.mode;
    event_.text = r.text.empty() ? r.dec_tag : r.text;
  }

  Mode mode() const override { return event_.mode; }

  void progress(const Progress& p) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      last_ = p;
    }
    inner().progress(p);
  }

  void file_event(const FileEvent& e) noexcept override {
    FileEvent stamped = e;
    stamped.request = event_.id;
    {
      std::lock_guard<std::mutex> hold(lock_);
      RequestCounts& c = event_.counts;
      switch (e.kind) {
        case FileEvent::Kind::saved:
          ++c.saved;
          c.bytes += e.bytes;
          break;
        case FileEvent::Kind::present:
          ++c.present;
          break;
        case FileEvent::Kind::refused:
          ++c.refused;
          break;
        case FileEvent::Kind::failed:
          ++c.failed;
          break;
      }
    }
    inner().file_event(stamped);
  }

  void activity(const Activity& a) noexcept override {
    Activity stamped;
    try {
      stamped = a;
      std::lock_guard<std::mutex> hold(lock_);
      if (!a.name.empty()) event_.name = a.name;
      if (!a.folder.empty() && event_.folder.empty()) event_.folder = a.folder;
    } catch (...) {
      return;  // out of memory: the row keeps what it shows
    }
    stamped.request = event_.id;
    inner().activity(stamped);
  }

  // The first step that knew why the request ends says so; a later one
  // (a follow-on of the same cause) does not change it.
  void outcome(const RequestOutcome& o) noexcept override {
    try {
      std::lock_guard<std::mutex> hold(lock_);
      if (!told_) told_ = o;
    } catch (...) {
    }
    inner().outcome(o);
  }

  void started() noexcept {
    RequestEvent e = snapshot();
    e.phase = RequestEvent::Phase::started;
    inner().request_event(e);
  }

  // The request ended by returning, or by `error` escaping it.
  void done(const std::optional<RequestOutcome>& error = std::nullopt) noexcept {
    try {
      RequestEvent e = snapshot();
      e.phase = RequestEvent::Phase::done;
      std::lock_guard<std::mutex> hold(lock_);
      if (told_) {
        e.outcome = *told_;
      } else if (error) {
        e.outcome = *error;
      } else if (run_stopped()) {
        e.outcome.kind = RequestOutcome::Kind::stopped;
        e.outcome.at = last_.count;
        e.outcome.of = last_.total;
      } else if (last_.total == 0 && last_.count == 0 && e.counts == RequestCounts{}) {
        e.outcome.kind = RequestOutcome::Kind::no_results;
      }
      inner().request_event(e);
    } catch (...) {
      // Out of memory: the row stays as it was last shown.
    }
  }

 private:
  RequestEvent snapshot() {
    std::lock_guard<std::mutex> hold(lock_);
    return event_;
  }

  std::mutex lock_;
  RequestEvent event_;
  Progress last_;
  std::optional<RequestOutcome> told_;
};

RequestOutcome error_outcome(std::exception_ptr e) {
  RequestOutcome o;
  o.kind = RequestOutcome::Kind::error;
  o.detail = exception_message(e);
  return o;
}

// Runs one request to its end, telling the window as it begins and ends.
// Returns whether the service refused the sign-in, which ends the run.
bool run_request(const WorkRequest& r, Gui& gui) {
  RequestScope scope(gui, r);
  scope.started();
  try {
    if (r.address.kind != AddressKind::none) {
      address_main_loop(r.address, scope);
    } else if (g_search) {
      g_search(r.enc_tag, r.dec_tag, scope);
    } else {
      search_main_loop(r.enc_tag, r.dec_tag, r.mode, scope);
    }
  } catch (const SignInRejected&) {
    sign_in_rejected(scope);
    RequestOutcome o;
    o.kind = RequestOutcome::Kind::sign_in_invalid;
    scope.done(o);
    return true;
  } catch (...) {
    QB_ERROR_MES(scope);
    scope.done(error_outcome(std::current_exception()));
    return false;
  }
  scope.done();
  return false;
}

// Step 4, under the run-state lock held by the caller: discard what is left
// of the queue, say so, and become idle. Each discarded request is told as
// stopped before its turn, so that a list can offer it again.
void finish_locked(RunState& rs, Gui& gui) {
  for (const QueuedRequest& q : rs.queue_lists) {
    RequestEvent e;
    e.phase = RequestEvent::Phase::done;
    e.id = q.id;
    WorkRequest r{"", q.text, q.address, q.mode, q.id, q.text};
    r.name = q.name;
    describe_request(r, e);
    e.mode = q.mode;
    e.text = q.text;
    e.outcome.kind = RequestOutcome::Kind::stopped;
    gui.request_event(e);
  }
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
    WorkRequest r{"", "", queued.address, queued.mode, queued.id, queued.text};
    r.name = queued.name;
    if (queued.address.kind != AddressKind::none) {
      gui.mes(tr("{1}をダウンロードします。", address_message(queued.address)), 1);
    } else {
      // Queued texts are searched as typed, in the mode they were queued in.
      try {
        r.enc_tag = encode_query_text(queued.text);
        r.dec_tag = queued.text;
      } catch (...) {
        QB_ERROR_MES(gui);
        continue;
      }
    }
    run_request(r, gui);
  }
}

// The worker thread's body, on the run state of the Worker that runs it.
void run(RunState& rs, WorkRequest first, Gui& gui) {
  try {
    if (first.job) {
      try {
        first.job(gui);
      } catch (...) {
        QB_ERROR_MES(gui);
      }
      // Requests made while it ran are searched as in any run.
      bool waiting = false;
      {
        std::lock_guard<std::mutex> hold(rs.lock);
        waiting = !rs.queue_lists.empty();
      }
      if (waiting && !run_stopped()) {
        load_session_for_run(gui);
        reset_sidecar_run();
      }
      work_off_queue(rs, gui);
      return;
    }
    if (first.id == 0) first.id = next_request_id();
    load_session_for_run(gui);
    reset_sidecar_run();
    try {
      sqlite_hash_db_del(gui);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
    if (!run_stopped()) {
      const bool rejected = run_request(first, gui);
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

void describe_request(const WorkRequest& r, RequestEvent& e) {
  e.kind = request_kind(r.mode, r.address);
  e.name = request_name(r);
  name_account_backup(r, e);
}

void name_account_backup(const WorkRequest& r, RequestEvent& e) {
  // As the run decides it (search_main_loop, address_main_loop): a user's
  // photos are the account's backup when the user is the one signed in.
  if (request_kind(r.mode, r.address) != RequestKind::user || !r.name.empty()) return;
  const std::string user = request_name(r);
  if (!names_own_account(user)) return;
  e.kind = RequestKind::account;
  const std::optional<Session> session = current_session();
  e.name = tr("アカウントのバックアップ（{1}）", session ? session->username : user);
}

void main_sub(const std::string& enc_tag, const std::string& dec_tag, Gui& gui) {
  main_sub(WorkRequest{enc_tag, dec_tag, {}, gui.mode(), 0, dec_tag}, gui);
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
  start_worker(WorkRequest{enc_tag, dec_tag, {}, gui.mode(), 0, dec_tag}, gui);
}

bool start_job(std::function<void(Gui&)> job, Gui& gui) {
  RunState& rs = run_state();
  std::unique_lock<std::mutex> hold(rs.lock);
  if (!rs.end_flag) return false;
  // As in the intake: the last worker is joined with the lock released.
  hold.unlock();
  join_worker();
  hold.lock();
  rs.end_flag = false;
  try {
    WorkRequest r;
    r.job = std::move(job);
    start_worker(r, gui);
  } catch (...) {
    QB_ERROR_MES(gui);
    rs.end_flag = true;
    return false;
  }
  return true;
}

void set_search_function(SearchFunction f) { g_search = std::move(f); }

void join_worker() { owner().join(); }

void stop_worker() { owner().stop(); }

}  // namespace quillaby
