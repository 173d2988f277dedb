/*
 * Runs each lane's jobs in order on a small pool of threads that all lanes share. post() queues a
 * job in the lane's state and hands the lane to the pool unless it is already there; one pool
 * thread then takes the lane and empties it. The `scheduled` flag, guarded by the lane's lock,
 * keeps two threads from serving one lane and is what idle() and drain() look at.
 */
#include "core/work_lane.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillaby {

struct WorkLane::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;  // queued on the pool, or being run by it
  std::size_t most_waiting = 2;
};

namespace {

// Background threads shared by every lane: one fewer than the processors
// (the transfers' own thread keeps one busy), at least one, at most four.
class Pool {
 public:
  Pool() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // One processor gives 1 thread, four give 3, and sixteen are capped at 4.
    const unsigned n = std::clamp(cores - 1, 1u, 4u);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void schedule(std::shared_ptr<WorkLane::State> lane) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      lanes_.push_back(std::move(lane));
    }
    ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<WorkLane::State> lane;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return ending_ || !lanes_.empty(); });
        // Tested on the queue, not on `ending_`, so lanes scheduled before the pool ends are still
        // run.
        if (lanes_.empty()) return;
        lane = std::move(lanes_.front());
        lanes_.pop_front();
      }
      run_lane(*lane);
    }
  }

  // Runs the lane's jobs until it has none; the lane stays with this thread
  // meanwhile, which keeps its jobs in order.
  static void run_lane(WorkLane::State& lane) {
    std::unique_lock<std::mutex> hold(lane.lock);
    while (!lane.jobs.empty()) {
      std::function<void()> job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
      hold.unlock();
      job();
      // Destroys the job's captures outside the lock and before `scheduled` can clear, so they are
      // gone when drain() returns.
      job = nullptr;
      hold.lock();
      lane.changed.notify_all();
    }
    // Cleared under the same hold of the lock that found the queue empty. A post() therefore
    // either adds its job in time for the loop or sees false and schedules the lane again; no job
    // is stranded.
    lane.scheduled = false;
    lane.changed.notify_all();
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<WorkLane::State>> lanes_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

WorkLane::WorkLane(std::size_t most_waiting) : state_(std::make_shared<State>()) {
  // A limit of 0 would make post() wait forever, so it is raised to 1.
  state_->most_waiting = std::max<std::size_t>(1, most_waiting);
}

WorkLane::~WorkLane() { drain(); }

void WorkLane::post(std::function<void()> job) {
  Pool& p = pool();
  bool schedule = false;
  {
    std::unique_lock<std::mutex> hold(state_->lock);
    // The running job has left the queue and does not count: with a limit of 2, one may run while
    // two wait.
    state_->changed.wait(hold, [this] { return state_->jobs.size() < state_->most_waiting; });
    state_->jobs.push_back(std::move(job));
    if (!state_->scheduled) schedule = state_->scheduled = true;
  }
  // Called after the lane's lock is released, so the lane's and the pool's locks are never held
  // together.
  if (schedule) p.schedule(state_);
}

bool WorkLane::idle() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return !state_->scheduled;
}

void WorkLane::drain() {
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->changed.wait(hold, [this] { return !state_->scheduled; });
}

}  // namespace quillaby
