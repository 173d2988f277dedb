// Several transfers in flight at once: what the user sees (log, files, the
// duplicate store) is what a one-at-a-time run shows, whatever order the
// transfers end in; and Stop lets the transfers under way finish and be
// saved, and starts none after them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/stop.h"
#include "dupstore/store.h"
#include "fake_service.h"
#include "search/page_loop.h"
#include "service_test.h"
#include "test_files.h"

namespace quillaby {
namespace {

using test::read_all;

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_photo;
using test::FakeFile;
using test::FakePage;
using namespace std::chrono_literals;

// A file's size and a fingerprint of its content, short enough to print.
std::string fingerprint(const std::string& body) {
  return std::to_string(body.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(body));
}

// Every file in `dir` with its fingerprint.
std::map<std::string, std::string> contents_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = fingerprint(read_all(e.path()));
  return out;
}

std::vector<std::string> digests_in(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT hash FROM table1 ORDER BY rowid", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void new_store(const std::string& db_path) {
  fs::remove(db_path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE table1(hash TEXT);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

struct Outcome {
  std::vector<std::string> lines;
  std::map<std::string, std::string> files;
  std::vector<std::string> digests;
};

class AheadTest : public test::WorkFolderTest {
 protected:
  // A fresh folder, store and log, then one search of one page on a thread
  // of its own; `while_running` runs meanwhile on this thread.
  template <typename F>
  Outcome search(F while_running) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(path_of("2_o.jpg")) << std::string(5000, 'p');  // already saved
    new_store(store_options().path);
    gui.clear();
    set_run_stop(std::stop_source{});
    std::thread worker([this] { flicker_main_loop("cat", "cat", gui); });
    while_running();
    worker.join();
    return {gui.lines(), contents_of(dir), digests_in(store_options().path)};
  }
};

// A page with every kind of file: new, already on disk, garbage, two with the
// same content, an error status, a body cut off, a video, and an address
// whose file name an earlier photo of the page already uses. Each transfer
// is held under its own target until the test releases it.
class MixedPage {
 public:
  explicit MixedPage(test::FakeService& service) : service_(service) {}

  void describe() {
    service_.reset();
    photos_.clear();
    const std::string same = "\xFF\xD8\xFF\xE0" + std::string(20000, 'd');
    add(1, "/img/1_o.jpg", image(50000));
    add(2, "/img/2_o.jpg", image(50000));  // never asked: the file exists
    add(3, "/img/3_o.jpg", image(3000));   // garbage
    FakeFile dup = image(0);
    dup.body = same;
    add(4, "/img/4_o.jpg", dup);
    FakeFile missing = image(6000);
    missing.status = 404;
    add(5, "/img/5_o.jpg", missing);
    add(6, "/img/6_o.jpg", dup);  // the same content as 4
    FakeFile cut = image(70000);
    cut.cut_at = 30000;
    add(8, "/img/8_o.jpg", cut);
    // The same file name as photo 1's image, from elsewhere: skipped once
    // photo 1's is saved.
    add(9, "/other/1_o.jpg", image(60000));
    add(10, "/img/10_o.jpg", image(40000));

    FakeFile video;
    video.body = test::FakeService::video_bytes("/video_download.gne?id=7", 9000);
    video.hold = "/video_download.gne?id=7";
    service_.add_file("/video_download.gne?id=7", video);
    photos_.insert(photos_.begin() + 6, fake_photo("7", {{"media", "video"}}));

    FakePage page;
    page.total = static_cast<long long>(photos_.size());
    page.photos = photos_;
    service_.set_page(1, page);
  }

  // The transfers a run with several connections has in flight at once
  // before the first ends: every file up to photo 9's, which waits for
  // photo 1's to be saved, the video among them, its address asked for
  // ahead of its turn.
  static std::vector<std::string> first_in_flight() {
    return {"/img/1_o.jpg", "/img/3_o.jpg", "/img/4_o.jpg",
            "/img/5_o.jpg", "/img/6_o.jpg", "/video_download.gne?id=7",
            "/img/8_o.jpg"};
  }

 private:
  static FakeFile image(std::size_t size) {
    FakeFile f;
    f.size = size;
    return f;
  }
  void add(int id, const std::string& target, FakeFile f) {
    f.hold = target;
    service_.add_file(target, f);
    photos_.push_back(fake_photo(std::to_string(id), {{"url_o", service_.url(target)},
                                                      {"datetaken", "2015-07-04 12:34:56"},
                                                      {"title", "photo " + std::to_string(id)}}));
  }

  test::FakeService& service_;
  std::vector<json> photos_;
};

TEST_F(AheadTest, SeveralInFlightShowWhatOneAtATimeShows) {
  // Post-processing shows in the log: the EXIF tool is missing (one line
  // each time), and file times fail for a file that is gone (one report).
  ASSERT_FALSE(fs::exists("exif_write.exe"));
  Settings& s = settings();
  s._o = 1;
  s._exif = 1;
  s.time_fix = 1;
  s.hash_sqlite = 1;
  const std::vector<std::string> all = {
      "/img/1_o.jpg",   "/img/3_o.jpg",  "/img/4_o.jpg",
      "/img/5_o.jpg",   "/img/6_o.jpg",  "/img/8_o.jpg",
      "/other/1_o.jpg", "/img/10_o.jpg", "/video_download.gne?id=7"};

  MixedPage page(service);
  page.describe();
  s.connections = 1;
  for (const auto& target : all) service.release(target);
  const Outcome one = search([] {});
  // The reference run did what the page asks for.
  EXPECT_TRUE(std::find(one.lines.begin(), one.lines.end(),
                        path_of("3_o.jpg") + ":ゴミファイルを削除します。") != one.lines.end());
  EXPECT_TRUE(std::find(one.lines.begin(), one.lines.end(),
                        path_of("6_o.jpg") + ":dbに重複ハッシュがあるので削除します。。") !=
              one.lines.end());
  EXPECT_TRUE(std::find(one.lines.begin(), one.lines.end(),
                        path_of("1_o.jpg") + "重複をスルーします。") != one.lines.end());
  // For the 404 and the cut-off body: the failure and the duplicate check's
  // unreadable file. A file that is not there has no times to set: neither
  // these nor the garbage and the duplicate, rightly removed, are reported.
  EXPECT_EQ(gui.error_reports(), 4);
  EXPECT_EQ(service.file_targets().size(), 8u);

  // Several at once, ending in the reverse of photo order.
  page.describe();
  s.connections = 8;
  std::vector<std::string> finished;
  const Outcome many = search([&] {
    const auto held = MixedPage::first_in_flight();
    EXPECT_TRUE(service.wait_held(held.size(), 10s)) << "fewer transfers in flight than planned";
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      service.release(*it);
      if (*it != "/img/8_o.jpg") {  // cut off: its answer never ends
        EXPECT_TRUE(service.wait_finished(*it, 10s)) << *it;
      }
    }
    for (const auto& target : all) service.release(target);
  });
  EXPECT_EQ(service.finished().front(), "/video_download.gne?id=7");

  EXPECT_EQ(many.lines, one.lines);
  EXPECT_EQ(many.files, one.files);
  EXPECT_EQ(many.digests, one.digests);
  EXPECT_EQ(service.file_targets().size(), 8u);
}

TEST_F(AheadTest, StopLetsTheTransfersInFlightFinishAndStartsNoOther) {
  Settings& s = settings();
  s._o = 1;
  s.connections = 4;
  service.reset();
  FakePage page;
  page.total = 1000;
  for (int k = 1; k <= 20; ++k) {
    const std::string target = "/img/" + std::to_string(k) + "_o.jpg";
    FakeFile f;
    f.size = 30000 + k;
    f.hold = target;
    service.add_file(target, f);
    page.photos.push_back(fake_photo(std::to_string(k), {{"url_o", service.url(target)}}));
  }
  service.set_page(1, page);
  service.set_page(2, page);

  const Outcome out = search([&] {
    EXPECT_TRUE(service.wait_held(4, 10s));
    stop_run();
    // Let them end out of order; nothing else may start meanwhile.
    for (const char* target : {"/img/4_o.jpg", "/img/5_o.jpg", "/img/3_o.jpg", "/img/1_o.jpg"})
      service.release(target);
    for (int k = 6; k <= 20; ++k) service.release("/img/" + std::to_string(k) + "_o.jpg");
  });

  auto fetched = service.file_targets();
  std::sort(fetched.begin(), fetched.end());
  // Photo 2's file was on disk before: it needs no transfer, so the four in
  // flight were photos 1, 3, 4 and 5.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/img/1_o.jpg", "/img/3_o.jpg", "/img/4_o.jpg",
                                               "/img/5_o.jpg"}));
  std::map<std::string, std::string> expected = {{"2_o.jpg", fingerprint(std::string(5000, 'p'))}};
  std::vector<std::string> downloads;
  for (int k = 1; k <= 5; ++k) {
    const std::string target = "/img/" + std::to_string(k) + "_o.jpg";
    if (k != 2)
      expected[std::to_string(k) + "_o.jpg"] =
          fingerprint(test::FakeService::image_bytes(target, 30000 + k));
    downloads.push_back(service.url(target) + "をダウンロードします。");
  }
  // All four were saved, in photo order, with the skip between them.
  EXPECT_EQ(out.files, expected);
  std::vector<std::string> logged;
  for (const auto& line : out.lines)
    if (line.find("をダウンロードします。") != std::string::npos ||
        line.find("重複をスルーします。") != std::string::npos)
      logged.push_back(line);
  EXPECT_EQ(logged,
            (std::vector<std::string>{downloads[0], path_of("2_o.jpg") + "重複をスルーします。",
                                      downloads[2], downloads[3], downloads[4]}));
  EXPECT_EQ(service.pages_requested(), std::vector<long long>{1});
  EXPECT_EQ(gui.error_reports(), 0);
}

// A fault the retry policy retries: an error status, or a reset connection.
FakeFile status_answer(int status) {
  FakeFile f;
  f.status = status;
  f.body = "busy";
  return f;
}
FakeFile reset_answer() {
  FakeFile f;
  f.reset = true;
  return f;
}

// A page whose transfers meet passing faults: photo 22's first answer is a
// 502 and photo 24's connection is reset, then both succeed; photo 25 answers
// 503 every time, so its retries run out. The successful answers are held.
class FaultyPage {
 public:
  explicit FaultyPage(test::FakeService& service) : service_(service) {}

  void describe() {
    service_.reset();
    FakePage page;
    for (int id : {21, 22, 23, 24, 25, 26}) {
      const std::string target = this_target(id);
      if (id != 25) {
        FakeFile f;
        f.size = 20000 + static_cast<std::size_t>(id);
        f.hold = target;
        service_.add_file(target, f);
      }
      page.photos.push_back(fake_photo(std::to_string(id), {{"url_o", service_.url(target)}}));
    }
    service_.script(this_target(22), {status_answer(502)});
    service_.script(this_target(24), {reset_answer()});
    service_.script(this_target(25), {status_answer(503), status_answer(503), status_answer(503)});
    page.total = static_cast<long long>(page.photos.size());
    service_.set_page(1, page);
  }

  static std::string this_target(int id) { return "/img/" + std::to_string(id) + "_o.jpg"; }
  // The held answers, in photo order.
  static std::vector<std::string> held() {
    return {this_target(21), this_target(22), this_target(23), this_target(24), this_target(26)};
  }

 private:
  test::FakeService& service_;
};

TEST_F(AheadTest, RetriesOfSeveralInFlightShowWhatOneAtATimeShows) {
  Settings& s = settings();
  s._o = 1;
  s.hash_sqlite = 1;
  s.retries = 2;
  s.retry_wait = 0.01;

  FaultyPage page(service);
  page.describe();
  s.connections = 1;
  for (const auto& target : FaultyPage::held()) service.release(target);
  const Outcome one = search([] {});
  // The reference run retried each fault and reported the one that lasted.
  std::vector<std::string> retries;
  for (const auto& line : one.lines)
    if (line.find("秒後に再試行します") != std::string::npos) retries.push_back(line);
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_EQ(retries[0], service.url(FaultyPage::this_target(22)) +
                            ":HTTP 502。0.01秒後に再試行します（1/2）。");
  EXPECT_NE(retries[1].find(service.url(FaultyPage::this_target(24)) + ":"), std::string::npos);
  EXPECT_EQ(retries[3], service.url(FaultyPage::this_target(25)) +
                            ":HTTP 503。0.02秒後に再試行します（2/2）。");
  ASSERT_EQ(gui.error_reports(), 2);  // the failure, then the store finds no file
  EXPECT_NE(gui.error_texts()[0].find("HTTP status 503"), std::string::npos);
  EXPECT_EQ(one.files.size(), 6u);  // five saved, and 2_o.jpg from before
  EXPECT_EQ(one.digests.size(), 5u);

  // Eight at once: the retries happen while the other transfers are held,
  // and the answers end in the reverse of photo order.
  page.describe();
  s.connections = 8;
  const Outcome many = search([&] {
    const auto held = FaultyPage::held();
    EXPECT_TRUE(service.wait_held(held.size(), 10s)) << "the retried transfers were not held";
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      service.release(*it);
      EXPECT_TRUE(service.wait_finished(*it, 10s)) << *it;
    }
  });
  EXPECT_EQ(many.lines, one.lines);
  EXPECT_EQ(many.files, one.files);
  EXPECT_EQ(many.digests, one.digests);
  EXPECT_EQ(gui.error_reports(), 2);
}

TEST_F(AheadTest, ARetryWaitHoldsUpNoOtherTransferAndStopEndsIt) {
  Settings& s = settings();
  s._o = 1;
  s.connections = 8;
  s.retries = 4;
  s.retry_wait = 0.01;
  service.reset();
  FakePage page;
  for (int id : {31, 32, 33}) {
    const std::string target = "/img/" + std::to_string(id) + "_o.jpg";
    FakeFile f;
    f.size = 10000;
    service.add_file(target, f);
    page.photos.push_back(fake_photo(std::to_string(id), {{"url_o", service.url(target)}}));
  }
  page.total = 3;
  service.set_page(1, page);
  // Photo 31's answer asks for a wait of ten minutes; photo 32's connection
  // is reset, and its retry comes after the shortest wait.
  FakeFile busy = status_answer(503);
  busy.headers = {{"Retry-After", "600"}};
  service.script("/img/31_o.jpg", {busy});
  service.script("/img/32_o.jpg", {reset_answer()});

  const auto began = std::chrono::steady_clock::now();
  const Outcome out = search([&] {
    // Photo 32's retry and photo 33 end while photo 31, the first in
    // order, still waits.
    EXPECT_TRUE(service.wait_finished("/img/32_o.jpg", 10s));
    EXPECT_TRUE(service.wait_finished("/img/33_o.jpg", 10s));
    stop_run();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  auto fetched = service.file_targets();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"/img/31_o.jpg", "/img/32_o.jpg", "/img/32_o.jpg",
                                               "/img/33_o.jpg"}));
  // Photo 31 ends with the failure that led to its wait; the transfers that
  // were under way are saved in their turn, after it.
  ASSERT_GE(gui.error_reports(), 1);
  EXPECT_NE(gui.error_texts()[0].find("HTTP status 503"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_of("31_o.jpg")));
  EXPECT_EQ(fs::file_size(path_of("32_o.jpg")), 10000u);
  EXPECT_EQ(fs::file_size(path_of("33_o.jpg")), 10000u);
  std::vector<std::string> steps;
  for (const auto& line : out.lines)
    if (line.find("をダウンロードします。") != std::string::npos ||
        line.find("秒後に再試行します") != std::string::npos)
      steps.push_back(line);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       service.url("/img/31_o.jpg") + "をダウンロードします。",
                       service.url("/img/31_o.jpg") + ":HTTP 503。600秒後に再試行します（1/4）。",
                       service.url("/img/32_o.jpg") + "をダウンロードします。",
                       steps.size() > 3 ? steps[3] : std::string("(missing)"),
                       service.url("/img/33_o.jpg") + "をダウンロードします。"}));
  if (steps.size() > 3) {
    EXPECT_EQ(steps[3].rfind(service.url("/img/32_o.jpg") + ":", 0), 0u) << steps[3];
    EXPECT_NE(steps[3].find("0.01秒後に再試行します（1/4）。"), std::string::npos) << steps[3];
  }
}

}  // namespace
}  // namespace quillaby
