// The window's queue of calls from the worker, without the window: order,
// nothing lost, one post per burst, progress coalescing. Runs under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/message_queue.h"

namespace quillaby {
namespace {

Progress running_at(long long count) {
  Progress p;
  p.phase = Progress::Phase::running;
  p.count = count;
  p.total = 100;
  p.name = "猫";
  return p;
}

TEST(MessageQueueTest, KeepsOrderAndPostsOncePerBurst) {
  int posts = 0;
  MessageQueue q([&] { ++posts; });
  q.mes("one", 1);
  q.mes("3", 3);
  q.mes("", 2);
  q.mes("two", 1);
  EXPECT_EQ(posts, 1);
  const auto batch = q.take();
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0].text, "one");
  EXPECT_EQ(batch[1].select, 3);
  EXPECT_EQ(batch[2].select, 2);
  EXPECT_EQ(batch[3].text, "two");
  EXPECT_TRUE(q.take().empty());
  q.mes("three", 1);
  EXPECT_EQ(posts, 2);  // the queue was empty again
}

TEST(MessageQueueTest, ProgressDirectlyFollowingProgressReplacesIt) {
  MessageQueue q([] {});
  q.progress(running_at(1));
  q.progress(running_at(2));
  q.mes("line", 1);
  q.progress(running_at(3));
  q.progress(running_at(4));
  const auto batch = q.take();
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(batch[0].progress);
  EXPECT_EQ(batch[0].progress->count, 2);
  EXPECT_EQ(batch[1].text, "line");
  EXPECT_FALSE(batch[1].progress);
  ASSERT_TRUE(batch[2].progress);
  EXPECT_EQ(batch[2].progress->count, 4);
}

TEST(MessageQueueTest, AfterStopPostingCallsWaitForTake) {
  int posts = 0;
  MessageQueue q([&] { ++posts; });
  q.stop_posting();
  q.mes("late", 1);
  EXPECT_EQ(posts, 0);
  const auto batch = q.take();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].text, "late");
}

// Four producers and a consumer that drains only when posted, as the GUI
// thread does: every line arrives once, each producer's lines in order, each
// progress report after the lines its producer queued before it, and never
// two posts outstanding.
TEST(MessageQueueTest, ManyProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kLines = 5000;
  std::mutex m;
  std::condition_variable cv;
  int posted = 0;
  std::atomic<int> outstanding{0};
  std::atomic<bool> two_outstanding{false};
  MessageQueue q([&] {
    if (outstanding.fetch_add(1) != 0) two_outstanding = true;
    std::lock_guard<std::mutex> hold(m);
    ++posted;
    cv.notify_one();
  });

  std::vector<int> next(kProducers, 0);
  bool disorder = false;
  int lines = 0;
  std::thread consumer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines < kProducers * kLines && std::chrono::steady_clock::now() < deadline) {
      {
        std::unique_lock<std::mutex> hold(m);
        if (!cv.wait_for(hold, std::chrono::milliseconds(100), [&] { return posted > 0; }))
          continue;
        --posted;
      }
      outstanding.fetch_sub(1);  // before take: a post after it is a new one
      for (const QueuedCall& c : q.take()) {
        if (c.progress) {
          // A producer's progress count is the number of its lines queued
          // before it.
          const int producer = static_cast<int>(c.progress->page);
          if (c.progress->count > next[producer]) disorder = true;
          continue;
        }
        const auto colon = c.text.find(':');
        const int producer = std::stoi(c.text.substr(0, colon));
        const int index = std::stoi(c.text.substr(colon + 1));
        if (index != next[producer]) disorder = true;
        next[producer] = index + 1;
        ++lines;
      }
    }
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kLines; ++i) {
        q.mes(std::to_string(p) + ":" + std::to_string(i), 1);
        if (i % 7 == 0) {
          Progress pr;
          pr.page = p;
          pr.count = i + 1;
          q.progress(pr);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();

  EXPECT_EQ(lines, kProducers * kLines);
  EXPECT_FALSE(disorder);
  EXPECT_FALSE(two_outstanding);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kLines) << "producer " << p;
}

}  // namespace
}  // namespace quillaby
