// Background lanes: each lane's jobs in order, lanes beside each other, and
// a lane that is full holding its producer back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/work_lane.h"

namespace quillaby {
namespace {

using namespace std::chrono_literals;

TEST(WorkLaneTest, EachLaneRunsItsJobsInOrderBesideTheOthers) {
  constexpr int kLanes = 4;
  constexpr int kJobs = 300;
  std::vector<std::vector<int>> seen(kLanes);
  std::vector<std::thread> producers;
  for (int l = 0; l < kLanes; ++l) {
    producers.emplace_back([&seen, l] {
      WorkLane lane(3);
      for (int j = 0; j < kJobs; ++j) lane.post([&seen, l, j] { seen[l].push_back(j); });
      lane.drain();
      // Drained: every job has run, and its effects are visible here.
      EXPECT_EQ(seen[l].size(), static_cast<std::size_t>(kJobs));
      for (int j = 0; j < kJobs; ++j) lane.post([&seen, l, j] { seen[l].push_back(kJobs + j); });
      // The destructor waits for the rest.
    });
  }
  for (std::thread& t : producers) t.join();
  for (int l = 0; l < kLanes; ++l) {
    ASSERT_EQ(seen[l].size(), static_cast<std::size_t>(2 * kJobs)) << "lane " << l;
    for (int j = 0; j < 2 * kJobs; ++j) ASSERT_EQ(seen[l][j], j) << "lane " << l;
  }
}

TEST(WorkLaneTest, AFullLaneHoldsItsProducerUntilAJobEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  WorkLane lane(1);
  std::promise<void> started;
  lane.post([&] {
    started.set_value();
    released.wait();
    ++ran;
  });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  lane.post([&] { ++ran; });  // waits in the lane: the lane is now full
  auto third = std::async(std::launch::async, [&] { lane.post([&] { ++ran; }); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  lane.drain();
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace quillaby
