// The site's images: each size made alike by one lane in this process and
// by several lanes in child processes, a damaged or missing source failing
// only its own job, a child that dies failing only the job it held, and no
// child left behind however the making ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "site/images.h"
#include "site_backup.h"
#include "test_files.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using test::read_all;

// This process's children, from every thread (a child belongs to the
// thread that started it).
std::vector<int> child_processes() {
  std::vector<int> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string word; in >> word;)
      if (const auto pid = parse_whole(word)) children.push_back(static_cast<int>(*pid));
  }
  return children;
}

class SiteImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("qb-site-images-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "in");
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string source(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / "in" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // The same jobs aimed at folder `out`.
  std::vector<site::ImageJob> jobs_into(const std::vector<site::ImageJob>& jobs,
                                        const std::string& out) {
    fs::create_directories(folder_ / out);
    std::vector<site::ImageJob> aimed = jobs;
    for (std::size_t k = 0; k < aimed.size(); ++k)
      aimed[k].target = (folder_ / out / (std::to_string(k) + ".jpg")).string();
    return aimed;
  }

  // `count` JPEGs of width x height, each a job aimed at folder "out".
  std::vector<site::ImageJob> jpeg_jobs(int count, int width, int height) {
    std::vector<site::ImageJob> jobs(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
      jobs[k].source = source(std::to_string(k) + ".jpg", test::jpeg_bytes(width, height, k));
    return jobs_into(jobs, "out");
  }

  fs::path folder_;
};

TEST_F(SiteImagesTest, EachSizeIsMadeAlikeInThisProcessAndInChildren) {
  struct Row {
    int width, height, size;
    int made_width, made_height;  // 0: the job fails
    const char* bytes = nullptr;  // instead of a JPEG of width x height
  };
  const std::vector<Row> rows = {
      {2000, 1500, 240, 240, 180},  // shrunk on load, then resized
      {1500, 2000, 240, 180, 240},  // the longest side is the height
      {300, 200, 240, 240, 160},
      {200, 100, 240, 200, 100},  // never larger than the source
      {2000, 1500, 1600, 1600, 1200},
      {1200, 900, 1600, 1200, 900},
      {0, 0, 240, 0, 0, "not an image at all"},
      {0, 0, 240, 0, 0, "\xFF\xD8\xFF\xE0 a JPEG that stops at once"},
  };
  std::vector<site::ImageJob> jobs;
  for (const Row& row : rows) {
    site::ImageJob job;
    const std::string name = std::to_string(jobs.size()) + ".jpg";
    job.source =
        source(name, row.bytes != nullptr
                         ? std::string(row.bytes)
                         : test::jpeg_bytes(row.width, row.height, static_cast<int>(jobs.size())));
    job.size = row.size;
    jobs.push_back(job);
  }
  site::ImageJob missing;
  missing.source = (folder_ / "in" / "missing.jpg").string();
  jobs.push_back(missing);

  std::vector<site::ImageJob> one = jobs_into(jobs, "one");
  std::vector<site::ImageJob> many = jobs_into(jobs, "many");
  site::make_images(one, 1, {});
  site::make_images(many, 2, {});
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const Row row = k < rows.size() ? rows[k] : Row{0, 0, 240, 0, 0, ""};
    for (const auto* made : {&one[k], &many[k]}) {
      SCOPED_TRACE(made->target);
      if (row.made_width == 0) {
        EXPECT_FALSE(made->ok);
        EXPECT_EQ(made->error.rfind(jobs[k].source + ": ", 0), 0u) << made->error;
        EXPECT_FALSE(fs::exists(made->target));
        continue;
      }
      ASSERT_TRUE(made->ok) << made->error;
      EXPECT_EQ(made->width, row.width);
      EXPECT_EQ(made->height, row.height);
      int w = 0, h = 0;
      ASSERT_TRUE(site::image_size(made->target, w, h));
      EXPECT_EQ(w, row.made_width);
      EXPECT_EQ(h, row.made_height);
    }
    if (row.made_width != 0) {
      EXPECT_EQ(read_all(one[k].target), read_all(many[k].target)) << "image " << k;
    }
  }
  for (const char* out : {"one", "many"})
    for (const auto& e : fs::directory_iterator(folder_ / out))
      EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(SiteImagesTest, AChildThatDiesFailsOnlyTheJobItHeld) {
  std::vector<site::ImageJob> jobs = jpeg_jobs(12, 640, 480);
  constexpr int kLanes = 2;
  std::atomic<int> asked{0};
  std::atomic<int> killed{0};
  site::make_images(jobs, kLanes, [&] {
    // Between jobs, once both lanes have made some: every child is killed.
    if (asked.fetch_add(1) == 6)
      for (const int pid : child_processes())
        if (::kill(pid, SIGKILL) == 0) ++killed;
    return false;
  });
  ASSERT_GE(killed.load(), 1);
  int failed = 0;
  for (const site::ImageJob& job : jobs) {
    if (job.ok) {
      EXPECT_TRUE(fs::is_regular_file(job.target)) << job.target;
      EXPECT_EQ(job.width, 640);
      continue;
    }
    ++failed;
    EXPECT_EQ(job.error, job.source + ": the image maker ended without an answer");
  }
  // A child killed while writing leaves no temporary behind.
  for (const auto& e : fs::directory_iterator(folder_ / "out"))
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
  // The lane that killed had its own child idle: its next job fails; the
  // other lane's job in hand may fail too. Every later job is made by a
  // child started afresh.
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, kLanes);
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(SiteImagesTest, StopEndsTheMakingBetweenJobs) {
  std::vector<site::ImageJob> jobs = jpeg_jobs(8, 400, 300);
  std::atomic<int> asked{0};
  // The first question lets one job through; every later one stops.
  site::make_images(jobs, 2, [&] { return asked.fetch_add(1) > 0; });
  int made = 0;
  for (const site::ImageJob& job : jobs) {
    EXPECT_TRUE(job.error.empty()) << job.error;
    if (job.ok) ++made;
    EXPECT_EQ(job.ok, fs::exists(job.target)) << job.target;
  }
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(child_processes().empty());
}

}  // namespace
}  // namespace quillaby
