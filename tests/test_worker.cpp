// The worker run and its queue: order, counters, stops, and a stress run of
// the GUI side against runs that start and end (also run under TSan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "core/settings.h"
#include "core/stop.h"
#include "recording_gui.h"
#include "run/intake.h"
#include "run/request_history.h"
#include "run/run_state.h"
#include "run/worker.h"

namespace quillaby {
namespace {

using namespace std::chrono_literals;

// A search that records what it was asked and can be held until released.
class ScriptedSearch {
 public:
  void operator()(const std::string& text_st, const std::string& fol_text, Gui&) {
    std::unique_lock<std::mutex> hold(lock_);
    searched_.push_back({text_st, fol_text});
    ++started_;
    changed_.notify_all();
    changed_.wait_for(hold, 10s, [&] { return released_ >= started_; });
  }
  void release_one() {
    std::lock_guard<std::mutex> hold(lock_);
    ++released_;
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = 1 << 30;
    changed_.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return started_ >= n; });
  }
  std::vector<std::pair<std::string, std::string>> searched() {
    std::lock_guard<std::mutex> hold(lock_);
    return searched_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> searched_;
  int started_ = 0;
  int released_ = 0;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings() = Settings{};
    reset_run_state();
    set_search_function(
        [this](const std::string& t, const std::string& f, Gui& g) { search_(t, f, g); });
    gui_.set_mode(Mode::search);
  }
  void TearDown() override {
    search_.release_all();
    join_worker();
    set_search_function(nullptr);
  }
  std::vector<std::string> lines_matching(const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& l : gui_.lines())
      if (l.size() >= suffix.size() &&
          l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(l);
    return out;
  }
  ScriptedSearch search_;
  test::RecordingGui gui_;
};

TEST_F(WorkerTest, QueuedRequestsSearchedInArrivalOrder) {
  intake(IntakePath::start, "猫", gui_);
  ASSERT_TRUE(search_.wait_started(1));
  intake(IntakePath::start, "犬 1", gui_);
  intake(IntakePath::paste, "a/b", gui_);
  search_.release_one();
  ASSERT_TRUE(search_.wait_started(2));
  // Queued while the queue is being worked off: searched in the same run.
  intake(IntakePath::drop, "鳥", gui_);
  search_.release_all();
  join_worker();

  const auto s = search_.searched();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], (std::pair<std::string, std::string>{"%E7%8C%AB", "猫"}));
  // Queued texts are encoded as they stand, with no clean-up.
  EXPECT_EQ(s[1], (std::pair<std::string, std::string>{"%E7%8A%AC%201", "犬 1"}));
  EXPECT_EQ(s[2], (std::pair<std::string, std::string>{"a/b", "a/b"}));
  EXPECT_EQ(s[3].second, "鳥");
  EXPECT_EQ(lines_matching("個のキューを処理します。。"),
            std::vector<std::string>{"2個のキューを処理します。。"});
  EXPECT_EQ(
      lines_matching("個目のキューを処理します。。"),
      (std::vector<std::string>{"1個目のキューを処理します。。", "2個目のキューを処理します。。",
                                "3個目のキューを処理します。。"}));
  EXPECT_EQ(gui_.lines().back(), "終わりました。");
  EXPECT_TRUE(run_state().end_flag);
  EXPECT_TRUE(run_state().queue_lists.empty());
}

TEST_F(WorkerTest, StopDiscardsTheQueue) {
  intake(IntakePath::start, "猫", gui_);
  ASSERT_TRUE(search_.wait_started(1));
  intake(IntakePath::start, "犬", gui_);
  intake(IntakePath::start, "鳥", gui_);
  stop_run();                             // Stop
  intake(IntakePath::start, "魚", gui_);  // after the stop: queued, then discarded
  search_.release_all();
  join_worker();
  EXPECT_EQ(search_.searched().size(), 1u);
  EXPECT_TRUE(lines_matching("個目のキューを処理します。。").empty());
  EXPECT_TRUE(gui_.has_line("魚をキューに入れます。"));
  EXPECT_EQ(gui_.lines().back(), "終わりました。");
  EXPECT_TRUE(run_state().end_flag);
  EXPECT_TRUE(run_state().queue_lists.empty());

  // Idle again: the next Start begins a new run.
  gui_.clear();
  intake(IntakePath::start, "象", gui_);
  join_worker();
  EXPECT_EQ(search_.searched().back().second, "象");
  EXPECT_EQ(gui_.lines().front(), "象をダウンロードします。");
}

TEST_F(WorkerTest, EmptyQueueAndEarlyStop) {
  intake(IntakePath::start, "猫", gui_);
  search_.release_all();
  join_worker();
  EXPECT_EQ(gui_.lines(), (std::vector<std::string>{"猫をダウンロードします。", "終わりました。"}));

  // Stop between Start and the worker's first step: no search runs.
  gui_.clear();
  run_state().end_flag = false;
  stop_run();
  run_state().queue_lists.push_back("犬");
  main_sub("x", "x", gui_);
  EXPECT_EQ(search_.searched().size(), 1u);
  EXPECT_EQ(gui_.lines(), std::vector<std::string>{"終わりました。"});
  EXPECT_TRUE(run_state().end_flag);
  EXPECT_TRUE(run_state().queue_lists.empty());
}

TEST_F(WorkerTest, FailingSearchDoesNotEndTheRun) {
  set_search_function([](const std::string& t, const std::string&, Gui&) {
    if (t == "bad") throw std::runtime_error("boom");
  });
  run_state().end_flag = false;
  run_state().queue_lists = {"bad", "good"};
  main_sub("bad", "bad", gui_);
  EXPECT_EQ(gui_.error_reports(), 2);
  EXPECT_TRUE(gui_.has_line("2個目のキューを処理します。。"));
  EXPECT_EQ(gui_.lines().back(), "終わりました。");
  EXPECT_TRUE(run_state().end_flag);
}

// The GUI side makes 1,000 requests while runs start and end, with stops now
// and then. Every request must be started, searched, or discarded by a stop
// in its own run; none may be lost, and the order must be kept.
TEST_F(WorkerTest, StressNoRequestLostOrReordered) {
  std::mutex lock;
  std::vector<int> searched;
  set_search_function([&](const std::string&, const std::string& fol, Gui&) {
    {
      std::lock_guard<std::mutex> hold(lock);
      searched.push_back(std::stoi(fol.substr(1)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(fol.back() == '7' ? 300 : 20));
  });
  std::mt19937 rng(12345);
  const int requests = 1000;
  for (int i = 0; i < requests; ++i) {
    const auto path = static_cast<IntakePath>(rng() % 3);
    // Appended rather than `"r" + std::to_string(i)`: GCC 12 at -O2 and up
    // warns (-Wrestrict, a false positive) about that operator+ inlined.
    std::string text = "r";
    text += std::to_string(i);
    intake(path, text, gui_);
    if (rng() % 97 == 0) {
      gui_.mes("STOP", 1);  // marker first, so it lands inside the run it stops
      stop_run();
    }
    if (rng() % 13 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
  }
  join_worker();
  ASSERT_TRUE(run_state().end_flag);

  // Split the log into runs and check each one.
  std::vector<bool> seen(requests, false);
  for (int s : searched) seen[s] = true;
  for (std::size_t k = 1; k < searched.size(); ++k) ASSERT_LT(searched[k - 1], searched[k]);

  int runs = 0, discarded = 0;
  bool in_run = false, stopped = false;
  std::vector<int> members;
  for (const auto& l : gui_.lines()) {
    auto index_of = [&](const std::string& suffix) {
      return std::stoi(l.substr(1, l.size() - suffix.size() - 1));
    };
    if (l.find("をダウンロードします。") != std::string::npos) {
      ASSERT_FALSE(in_run) << l;
      in_run = true;
      stopped = false;
      members = {index_of("をダウンロードします。")};
      ++runs;
    } else if (l.find("をキューに") != std::string::npos) {
      ASSERT_TRUE(in_run) << l;
      members.push_back(index_of("をキューに入れます。"));
    } else if (l == "STOP") {
      stopped = true;
    } else if (l == "終わりました。") {
      ASSERT_TRUE(in_run);
      in_run = false;
      for (int m : members) {
        if (!seen[m]) {
          ASSERT_TRUE(stopped) << "request r" << m << " lost in a run without a stop";
          ++discarded;
        }
      }
    }
  }
  EXPECT_FALSE(in_run);
  EXPECT_GT(runs, 1);
  EXPECT_EQ(static_cast<int>(searched.size()) + discarded, requests);
}

// The front end's Worker is the one the intake starts and Stop reaches; going
// away, it stops the run under way and waits for it, so no worker outlives
// the Gui it reports to. The search waits a minute for Stop.
TEST_F(WorkerTest, FrontEndsWorkerOwnsTheRunAndEndsItWhenItGoes) {
  std::atomic<bool> started{false}, stopped_in_time{false};
  set_search_function([&](const std::string&, const std::string&, Gui&) {
    started = true;
    stopped_in_time = !wait_unless_stopped(60s, run_stop_token());
  });
  std::chrono::steady_clock::time_point gone_at;
  {
    Worker owner;
    intake(IntakePath::start, "猫", gui_);
    intake(IntakePath::start, "犬", gui_);  // queued; the stop discards it
    // The intake used the owner's queue, not the process's own.
    EXPECT_EQ(&run_state(), &owner.state());
    {
      std::lock_guard<std::mutex> hold(owner.state().lock);
      EXPECT_EQ(owner.state().queue_lists, (std::deque<QueuedRequest>{"犬"}));
    }
    for (int k = 0; k < 1000 && !started; ++k) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started);
    gone_at = std::chrono::steady_clock::now();
  }
  // The owner's destructor has joined its thread: the run is over now, its
  // queue discarded.
  EXPECT_LT(std::chrono::steady_clock::now() - gone_at, 2s);
  EXPECT_TRUE(stopped_in_time);
  EXPECT_TRUE(lines_matching("個目のキューを処理します。。").empty());
  EXPECT_EQ(gui_.lines().back(), "終わりました。");
  // With the front end gone, start_worker reaches the process's own again.
  started = false;
  stopped_in_time = false;
  intake(IntakePath::start, "鳥", gui_);
  for (int k = 0; k < 1000 && !started; ++k) std::this_thread::sleep_for(10ms);
  stop_worker();
  join_worker();
  EXPECT_TRUE(started);
  EXPECT_TRUE(stopped_in_time);
  EXPECT_EQ(gui_.lines().back(), "終わりました。");
}

// The queue as a list manages it: each request has a number of its own; one
// removed is never searched, one moved runs in its new place, moves stop at
// either end, and a request no longer queued can be neither.
TEST_F(WorkerTest, QueuedRequestsAreRemovedAndMovedByTheirNumber) {
  run_state().end_flag = false;
  for (const char* text : {"a", "b", "c", "d"}) intake(IntakePath::start, text, gui_);
  const auto ids = [] {
    std::vector<RequestId> out;
    for (const QueuedRequest& r : run_state().snapshot()) out.push_back(r.id);
    return out;
  };
  const std::vector<RequestId> made = ids();
  ASSERT_EQ(made.size(), 4u);
  const RequestId a = made[0], b = made[1], c = made[2], d = made[3];

  struct Step {
    const char* what;
    std::function<bool()> act;
    bool done;
    std::vector<RequestId> after;
  };
  const std::vector<Step> steps = {
      {"d to the front", [&] { return run_state().move(d, -3); }, true, {d, a, b, c}},
      {"a one back", [&] { return run_state().move(a, 1); }, true, {d, b, a, c}},
      {"b past the end", [&] { return run_state().move(b, 99); }, true, {d, a, c, b}},
      {"c past the front", [&] { return run_state().move(c, -99); }, true, {c, d, a, b}},
      {"remove a", [&] { return run_state().remove(a); }, true, {c, d, b}},
      {"remove a again", [&] { return run_state().remove(a); }, false, {c, d, b}},
      {"move the removed", [&] { return run_state().move(a, 1); }, false, {c, d, b}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.act(), step.done);
    EXPECT_EQ(ids(), step.after);
  }

  search_.release_all();
  main_sub("first", "first", gui_);
  std::vector<std::string> searched;
  for (const auto& [query, name] : search_.searched()) searched.push_back(name);
  EXPECT_EQ(searched, (std::vector<std::string>{"first", "c", "d", "b"}));
  std::vector<RequestId> started;
  for (const RequestEvent& e : gui_.events<RequestEvent>())
    if (e.phase == RequestEvent::Phase::started) started.push_back(e.id);
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(std::vector<RequestId>(started.begin() + 1, started.end()),
            (std::vector<RequestId>{c, d, b}));
}

// The history of requests, fed with a run's events: what ran to its end is
// finished, what Stop ended or discarded is offered again; it keeps the
// last finished ones only, goes to its file and back whole, and a file that
// is no history is reported and read as none.
TEST_F(WorkerTest, RequestHistoryKeepsTheUnfinishedAndTheLastFinished) {
  RequestHistory history;
  struct Noting : ForwardingGui {
    Noting(Gui& inner, RequestHistory& h) : ForwardingGui(inner), history(h) {}
    void request_event(const RequestEvent& e) noexcept override {
      history.note(e);
      ForwardingGui::request_event(e);
    }
    RequestHistory& history;
  } noting(gui_, history);
  set_search_function([](const std::string& t, const std::string&, Gui&) {
    if (t == "stop") stop_run();
  });
  run_state().end_flag = false;
  gui_.set_mode(Mode::tag);
  for (const char* text : {"stop", "never"}) intake(IntakePath::start, text, noting);
  main_sub("first", "first", noting);

  const auto entries = history.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "stop");  // noted when queued, before the first began
  EXPECT_EQ(entries[0].mode, Mode::tag);
  EXPECT_EQ(entries[2].text, "first");
  std::vector<std::pair<std::string, bool>> finished;
  for (const PastRequest& p : entries) finished.emplace_back(p.text, p.finished);
  EXPECT_EQ(finished, (std::vector<std::pair<std::string, bool>>{
                          {"stop", false}, {"never", false}, {"first", true}}));

  for (int k = 0; k < 60; ++k) {
    RequestEvent e;
    e.phase = RequestEvent::Phase::done;
    e.id = next_request_id();
    e.text = "done " + std::to_string(k);
    e.counts.saved = k;
    history.note(e);
  }
  const auto kept = history.entries();
  ASSERT_EQ(kept.size(), RequestHistory::kFinishedKept + 2);
  EXPECT_EQ(kept[2].text, "done 10");  // "first" and the ten oldest went
  EXPECT_EQ(history.unfinished().size(), 2u);

  const std::string folder = ::testing::TempDir() + "qb-history-" + std::to_string(::getpid());
  const std::string path = folder + "/quillaby/requests.json";
  history.save(path);
  std::vector<PastRequest> loaded = RequestHistory::load(path, gui_).entries();
  std::vector<PastRequest> saved = history.entries();
  for (auto* list : {&loaded, &saved})
    for (PastRequest& p : *list) p.id = 0;  // a loaded request gets a number of its own
  EXPECT_EQ(loaded, saved);

  std::ofstream(path) << "{\"requests\": [{\"text\": 5}]}";
  EXPECT_TRUE(RequestHistory::load(path, gui_).entries().empty());
  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_TRUE(RequestHistory::load(folder + "/none.json", gui_).entries().empty());
  EXPECT_EQ(gui_.error_reports(), 1);
  std::filesystem::remove_all(folder);
}

// The waits the run's code makes: to their end, or cut short by Stop,
// whether asked before or during the wait.
TEST(StopWaitTest, EndsAtItsTimeOrAtStop) {
  std::stop_source never;
  EXPECT_TRUE(wait_unless_stopped(10ms, never.get_token()));
  EXPECT_TRUE(wait_unless_stopped(10ms, std::stop_token{}));  // no source: only the time

  std::stop_source asked;
  asked.request_stop();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_unless_stopped(60s, asked.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

  std::stop_source later;
  set_run_stop(later);
  std::thread stopper([] {
    std::this_thread::sleep_for(50ms);
    stop_run();  // Stop, as the window or the command line asks it
  });
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_until_unless_stopped(waited_from + 60s, run_stop_token()));
  const auto took = std::chrono::steady_clock::now() - waited_from;
  stopper.join();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(later.stop_requested());
  set_run_stop(std::stop_source{});
}

}  // namespace
}  // namespace quillaby
