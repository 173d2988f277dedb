// The newest saved images, decoded small for the window's strip: which files
// are decoded, how often, and what a decode gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/recent_images.h"
#include "site/images.h"
#include "site_backup.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = FileEvent::Kind;

FileEvent event(K kind, const std::string& path, bool video = false) {
  FileEvent e;
  e.kind = kind;
  e.path = path;
  e.title = "title of " + path;
  e.video = video;
  return e;
}

// Takes from `images` until the image of `path` has come, for at most 10 s;
// everything taken on the way, in order.
std::vector<RecentImage> take_until(RecentImages& images, const std::string& path) {
  std::vector<RecentImage> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto arrived = [&] {
    return std::any_of(got.begin(), got.end(),
                       [&](const RecentImage& i) { return i.path == path; });
  };
  while (!arrived() && std::chrono::steady_clock::now() < deadline) {
    for (RecentImage& i : images.take()) got.push_back(std::move(i));
    if (!arrived()) std::this_thread::sleep_for(5ms);
  }
  return got;
}

// A decoder that records what it was asked, and holds its first call until
// the test lets it go.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> paths;
  std::vector<std::chrono::steady_clock::time_point> starts;
  bool hold_first = false;
  bool released = false;

  RecentImages::Decode decode() {
    return [this](const std::string& path, site::SmallImage& out) {
      std::unique_lock<std::mutex> hold(lock);
      paths.push_back(path);
      starts.push_back(std::chrono::steady_clock::now());
      changed.notify_all();
      if (hold_first && paths.size() == 1) changed.wait_for(hold, 10s, [this] { return released; });
      out.width = out.height = 1;
      out.rgb = {1, 2, 3};
      return true;
    };
  }
  void wait_for_calls(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, 10s, [&] { return paths.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    changed.notify_all();
  }
};

TEST(RecentImages, OnlyAnImageSavedOnDiskIsDecoded) {
  const struct {
    const char* name;
    FileEvent e;
    bool taken;
  } rows[] = {
      {"a saved image", event(K::saved, "/d/1_o.jpg"), true},
      {"a saved video", event(K::saved, "/d/2.mp4", true), false},
      {"a refused body", event(K::refused, "/d/3_o.jpg"), false},
      {"a failed transfer", event(K::failed, "/d/4_o.jpg"), false},
      {"a file already there", event(K::present, "/d/5_o.jpg"), false},
      {"a video already there", event(K::present, "/d/6.mp4", true), false},
      {"no path", event(K::saved, ""), false},
  };
  Recorder recorder;
  RecentImages images(64, recorder.decode(), 1ms);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_saved_image(row.e), row.taken);
    EXPECT_EQ(images.offer(row.e), row.taken);
  }
  // Offered last, the one image still reaches the decoder, with its title.
  ASSERT_TRUE(images.offer(event(K::saved, "/d/7_o.jpg")));
  const auto got = take_until(images, "/d/7_o.jpg");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().path, "/d/7_o.jpg");
  EXPECT_EQ(got.back().title, "title of /d/7_o.jpg");
  EXPECT_EQ(got.back().image.rgb, (std::vector<unsigned char>{1, 2, 3}));
  std::lock_guard<std::mutex> hold(recorder.lock);
  for (const std::string& path : recorder.paths)
    EXPECT_TRUE(path == "/d/1_o.jpg" || path == "/d/7_o.jpg") << path;
}

// While one decode runs, later images replace one another: the next decode
// is of the newest, and it starts no sooner than the gap after the first.
TEST(RecentImages, TheNewestIsDecodedNextAndNeverSoonerThanTheGap) {
  Recorder recorder;
  recorder.hold_first = true;
  constexpr auto gap = 80ms;
  RecentImages images(64, recorder.decode(), gap);
  ASSERT_TRUE(images.offer(event(K::saved, "/d/a.jpg")));
  recorder.wait_for_calls(1);
  for (const char* path : {"/d/b.jpg", "/d/c.jpg", "/d/d.jpg"})
    ASSERT_TRUE(images.offer(event(K::saved, path)));
  recorder.release();
  const auto got = take_until(images, "/d/d.jpg");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/d/a.jpg");
  EXPECT_EQ(got[1].path, "/d/d.jpg");
  std::lock_guard<std::mutex> hold(recorder.lock);
  EXPECT_EQ(recorder.paths, (std::vector<std::string>{"/d/a.jpg", "/d/d.jpg"}));
  ASSERT_EQ(recorder.starts.size(), 2u);
  EXPECT_GE(recorder.starts[1] - recorder.starts[0], gap);
}

// A burst of saves far faster than the gap costs a bounded number of decodes.
TEST(RecentImages, ABurstOfSavesCostsOneDecodePerGap) {
  Recorder recorder;
  constexpr auto gap = 200ms;
  RecentImages images(64, recorder.decode(), gap);
  const auto began = std::chrono::steady_clock::now();
  for (int k = 0; k < 5000; ++k) images.offer(event(K::saved, "/d/" + std::to_string(k) + ".jpg"));
  const auto offered = std::chrono::steady_clock::now() - began;
  // The last one offered is always decoded in the end.
  const auto got = take_until(images, "/d/4999.jpg");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().path, "/d/4999.jpg");
  std::lock_guard<std::mutex> hold(recorder.lock);
  // One decode at the start and one per gap the offers lasted, plus the last.
  const auto most = static_cast<std::size_t>(offered / gap) + 2;
  EXPECT_LE(recorder.paths.size(), most);
}

// A front end that stops taking (a hidden strip) leaves only the newest few
// waiting, not every image decoded since.
TEST(RecentImages, WhatWaitsToBeTakenIsBounded) {
  Recorder recorder;
  RecentImages images(64, recorder.decode(), 1ms);
  constexpr std::size_t offered = 3 * RecentImages::kKept;
  for (std::size_t k = 0; k < offered; ++k) {
    images.offer(event(K::saved, "/d/" + std::to_string(k) + ".jpg"));
    recorder.wait_for_calls(k + 1);
  }
  const std::string last = "/d/" + std::to_string(offered - 1) + ".jpg";
  const auto got = take_until(images, last);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().path, last);
  // The last decode may end after the first take; nothing older comes.
  EXPECT_LE(got.size(), RecentImages::kKept + 1);
}

class DecodeSmall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qb_recent_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(DecodeSmall, AnImageComesSmallAndNeverLarger) {
  const struct {
    const char* name;
    int width, height;
    int size;
    int want_width, want_height;
  } rows[] = {
      {"landscape", 1600, 1200, 160, 160, 120},
      {"portrait", 600, 1200, 100, 50, 100},
      {"smaller than asked", 90, 60, 160, 90, 60},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path =
        write(std::string(row.name) + ".jpg", test::jpeg_bytes(row.width, row.height, 3));
    site::SmallImage out;
    std::string error;
    ASSERT_TRUE(site::decode_small(path, row.size, out, error)) << error;
    EXPECT_EQ(out.width, row.want_width);
    EXPECT_EQ(out.height, row.want_height);
    EXPECT_EQ(out.rgb.size(), static_cast<std::size_t>(out.width) * out.height * 3);
  }
}

TEST_F(DecodeSmall, WhatIsNoImageIsRefusedWithItsPath) {
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"a JPEG's first bytes, then noise",
       std::string("\xFF\xD8\xFF\xE0", 4) + std::string(6000, 'x')},
      {"an HTML page", "<!DOCTYPE html><html></html>"},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = write("bad.jpg", row.bytes);
    site::SmallImage out;
    std::string error;
    EXPECT_FALSE(site::decode_small(path, 64, out, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_TRUE(out.rgb.empty());
  }
  site::SmallImage out;
  std::string error;
  EXPECT_FALSE(site::decode_small((dir_ / "missing.jpg").string(), 64, out, error));
}

// Through the strip's own decoder: a saved JPEG arrives decoded small; a file
// that cannot be decoded arrives by its name alone.
TEST_F(DecodeSmall, TheDefaultDecoderGivesThePictureOrItsNameAlone) {
  const std::string good = write("1_o.jpg", test::jpeg_bytes(800, 400, 5));
  const std::string bad =
      write("2_o.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(6000, 'y'));
  RecentImages images(96, {}, 1ms);
  ASSERT_TRUE(images.offer(event(K::saved, good)));
  auto got = take_until(images, good);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].image.width, 96);
  EXPECT_EQ(got[0].image.height, 48);
  ASSERT_TRUE(images.offer(event(K::saved, bad)));
  got = take_until(images, bad);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, bad);
  EXPECT_EQ(got[0].image.width, 0);
  EXPECT_TRUE(got[0].image.rgb.empty());
}

}  // namespace
}  // namespace quillaby
