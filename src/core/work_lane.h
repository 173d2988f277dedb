#pragma once
// Work handed to a few background threads in lanes: the jobs of one lane
// run one after another, in the order they were posted, while other lanes'
// jobs run beside them. A body being saved is one lane, so its digest and
// its writes leave the thread that drives the transfers, which then goes on
// receiving the others.
#include <cstddef>
#include <functional>
#include <memory>

namespace quillaby {

class WorkLane {
 public:
  // A lane lets at most `most_waiting` jobs wait before post() blocks, so a
  // producer faster than the background threads cannot pile up memory.
  explicit WorkLane(std::size_t most_waiting = 2);
  // Waits for the lane's jobs to run.
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Runs `job` after the lane's earlier jobs, on a background thread. The
  // job must not throw: it keeps its failure for whoever drains the lane.
  void post(std::function<void()> job);
  // Waits until every job posted so far has run.
  void drain();
  // Whether every job posted so far has run, without waiting.
  bool idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillaby
