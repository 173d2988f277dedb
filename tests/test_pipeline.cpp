// Whole searches and runs against the local fake service, across the
// modules: the duplicate store between searches, the wget route's
// post-processing, the video route of wget_flag 2, and the worker's queue.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#include "core/settings.h"
#include "core/stop.h"
#include "dupstore/store.h"
#include "fake_service.h"
#include "net/http.h"
#include "recording_gui.h"
#include "run/intake.h"
#include "run/run_state.h"
#include "run/worker.h"
#include "search/page_loop.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_photo;
using test::FakePage;
using test::FakeService;

// Gives -1 when the statement cannot be prepared or stepped. sqlite3_open creates a missing file
// as an empty database, so a lost table shows as -1 and is not mistaken for a table with 0 rows.
int count_rows(const std::string& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  int rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM table1", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    rows = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The ASSERT macros need a function returning void. A failure is recorded and leaves this helper
// alone; the calling test goes on.
void exec_sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// A file that does not exist reads as no lines, so a tool that was not run counts as zero calls.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// For messages that begin with a varying number or path. The size test must come first: the sizes
// are unsigned, and for a line shorter than the suffix the subtraction would wrap round.
std::vector<std::string> lines_ending(const test::RecordingGui& gui, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& l : gui.lines())
    if (l.size() >= suffix.size() &&
        l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(l);
  return out;
}

// The settings, store options, run state and working folder changed here belong to the whole
// process, so two of these tests cannot run at once in one process. The process id in the folder's
// name keeps separate processes apart.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown does not put the settings back, so a test that leaves a setting untouched depends
    // on this call for its value.
    setting_from_file("/nonexistent/setting.ini", gui_);
    dir_ = fs::temp_directory_path() / ("qb-pipeline-" + std::to_string(::getpid()));
    // The name is the same for every test of this process, and a process id can come round again,
    // so leftovers are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);  // hash.db and exif_write.exe live in the working folder
    Settings& s = settings();
    s.local_folder = dir_.string() + "/";
    s.api_st = "KEY";
    s.page_wait = 0.0;
    service_.use_as_service();
    // The options are reset before the path is set, and the path is set before exec_sql, which
    // opens the file it names and so creates the database in the test's folder.
    store_options() = StoreOptions{};
    store_options().path = (dir_ / "hash.db").string();
    exec_sql(store_options().path,
             "CREATE TABLE table1(hash TEXT); CREATE INDEX table1_hash ON table1(hash);");
    reset_run_state();
    gui_.set_mode(Mode::search);
  }
  // The worker is joined first because it may still be using the folder, the store and the
  // fixture's members. The old working folder comes back before the temporary one is removed.
  void TearDown() override {
    join_worker();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    store_options() = StoreOptions{};
  }
  // One page holding one photo with the given members.
  void one_photo_page(json members) {
    FakePage page;
    page.total = 1;
    // The total equals the number of photos listed, so a search has no second page to ask for.
    page.photos = {fake_photo("101", std::move(members))};
    service_.set_page(1, page);
  }
  // The script appends its first two arguments to calls.txt as one line, "path|title", and leaves
  // the image as it is. One line therefore stands for one run of the tool.
  void fake_exif_tool() {
    const fs::path tool = dir_ / "exif_write.exe";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(tool) << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \""
                        << (dir_ / "calls.txt").string() << "\"\n";
    fs::permissions(tool, fs::perms::owner_all);
  }

  FakeService service_;
  test::RecordingGui gui_;
  fs::path dir_, old_cwd_;
};

TEST_F(PipelineTest, SamePhotoInASecondSearchIsDeletedAsADuplicate) {
  Settings& s = settings();
  s.hash_sqlite = 1;
  // Gives the two searches the folders a/ and b/. In one shared folder the second search would
  // find the files already present, and the duplicate check would not be reached.
  s.make_folder = 1;
  s._o = 1;
  s._z = 1;
  service_.add_image("/img/101_o.jpg", 6000);
  service_.add_image("/img/101_z.jpg", 5000);
  one_photo_page(
      {{"url_o", service_.url("/img/101_o.jpg")}, {"url_z", service_.url("/img/101_z.jpg")}});

  // The fake service answers both searches with the same page, so the second one downloads the
  // same bytes again under b/.
  flicker_main_loop("a", "a", gui_);
  flicker_main_loop("b", "b", gui_);

  // Two sizes of one photo differ in content: both kept, two digests stored.
  EXPECT_TRUE(fs::exists(dir_ / "a/101_o.jpg"));
  EXPECT_TRUE(fs::exists(dir_ / "a/101_z.jpg"));
  EXPECT_FALSE(fs::exists(dir_ / "b/101_o.jpg"));
  EXPECT_FALSE(fs::exists(dir_ / "b/101_z.jpg"));
  EXPECT_TRUE(
      gui_.has_line(s.local_folder + "b/101_o.jpg:dbに重複ハッシュがあるので削除します。。"));
  EXPECT_TRUE(
      gui_.has_line(s.local_folder + "b/101_z.jpg:dbに重複ハッシュがあるので削除します。。"));
  // Four files were downloaded but two rows remain: the second search found both digests and added
  // none.
  EXPECT_EQ(count_rows(store_options().path), 2);
  EXPECT_EQ(gui_.error_reports(), 0);
}

TEST_F(PipelineTest, NewImageIsPostProcessedTwiceOrThriceThroughWget) {
  struct Row {
    long long wget_flag;
    std::size_t calls;
  };
  // Both rounds share one folder, so what the first left behind must go: the tool's script appends
  // to calls.txt, and an image still on disk would count as present and not as new.
  for (const Row& r : {Row{0, 2}, Row{1, 3}}) {
    SCOPED_TRACE("wget_flag " + std::to_string(r.wget_flag));
    service_.reset();
    service_.use_as_service();
    fake_exif_tool();
    fs::remove(dir_ / "calls.txt");
    fs::remove(dir_ / "101_o.jpg");
    Settings& s = settings();
    s._exif = 1;
    s._o = 1;
    s.wget_flag = r.wget_flag;
    service_.add_image("/img/101_o.jpg", 6000);
    // The title starts with a dash and holds a space and a non-ASCII character, so it shows
    // whether the text reaches the tool as one unchanged argument.
    one_photo_page({{"url_o", service_.url("/img/101_o.jpg")}, {"title", "-t 猫"}});
    flicker_main_loop("a", "a", gui_);
    const auto calls = read_lines(dir_ / "calls.txt");
    ASSERT_EQ(calls.size(), r.calls);
    // local_folder already ends in a slash, so the expected path has two, as in
    // "/tmp/qb-pipeline-42//101_o.jpg". The comparison is by text, so both count.
    for (const auto& c : calls) EXPECT_EQ(c, s.local_folder + "/101_o.jpg|-t 猫");
  }
}

TEST_F(PipelineTest, WgetFlagTwoFetchesVideosOnly) {
  Settings& s = settings();
  s.wget_flag = 2;
  s._o = 1;
  // The image is there to be had, so its absence afterwards means it was not asked for, not that
  // the transfer failed.
  service_.add_image("/img/101_o.jpg", 6000);
  service_.add_video_file("/video_download.gne?id=101", 300);
  one_photo_page({{"media", "video"}, {"url_o", service_.url("/img/101_o.jpg")}});
  flicker_main_loop("a", "a", gui_);
  EXPECT_TRUE(fs::exists(dir_ / "101.mp4"));  // small, but videos get no garbage test
  EXPECT_FALSE(fs::exists(dir_ / "101_o.jpg"));
  // The photo's download is still announced, though no request for it reaches the service.
  EXPECT_TRUE(gui_.has_line(service_.url("/img/101_o.jpg") + "をダウンロードします。"));
  const auto files = service_.file_targets();
  EXPECT_EQ(files, std::vector<std::string>{"/video_download.gne?id=101"});
}

TEST_F(PipelineTest, WorkerSearchesTheQueueInOrderAndEmptiesTheStoreFirst) {
  Settings& s = settings();
  s.hash_sqlite_auto_del = 1;  // hash_sqlite stays 0: only the emptying touches the store
  s._o = 1;
  // One row to begin with, so that the count of 0 at the end proves the emptying.
  exec_sql(store_options().path, "INSERT INTO table1(hash) VALUES ('0123');");
  service_.add_image("/img/101_o.jpg", 6000);
  one_photo_page({{"url_o", service_.url("/img/101_o.jpg")}});

  // main_sub runs on the test's own thread here, so the run state can be set without its lock.
  run_state().end_flag = false;
  run_state().queue_lists = {"犬", "a b"};
  // The request passed in runs first, then the queue in order. Its first argument is already
  // percent-encoded, while the queued texts are plain and get encoded on the way: "a b" is sent as
  // a%20b.
  main_sub("%E7%8C%AB", "猫", gui_);

  const auto searches = service_.search_targets();
  ASSERT_EQ(searches.size(), 3u);
  // The & on both sides pins the whole value, so a longer text that merely contains this one does
  // not match.
  EXPECT_NE(searches[0].find("&text=%E7%8C%AB&"), std::string::npos) << searches[0];
  EXPECT_NE(searches[1].find("&text=%E7%8A%AC&"), std::string::npos) << searches[1];
  EXPECT_NE(searches[2].find("&text=a%20b&"), std::string::npos) << searches[2];
  const auto lines = gui_.lines();
  EXPECT_EQ(lines.front(), "hash.dbの全レコードを削除します。");
  EXPECT_TRUE(gui_.has_line("2個のキューを処理します。。"));
  EXPECT_TRUE(gui_.has_line("2個目のキューを処理します。。"));
  EXPECT_EQ(lines.back(), "終わりました。");
  EXPECT_TRUE(fs::exists(dir_ / "101_o.jpg"));
  // The inserted row is gone, and the saved image added none because hash_sqlite is 0.
  EXPECT_EQ(count_rows(store_options().path), 0);
  EXPECT_TRUE(run_state().end_flag);
}

// Each request runs in the mode it was made with: the radio switched while
// the first one runs, or between the requests queued behind it, changes
// none of them, and the run tells each request's number, kind and mode.
TEST_F(PipelineTest, EachRequestRunsInTheModeItWasMadeWith) {
  FakePage page;
  page.total = 1000;  // a full page with more to come: each request asks twice
  // The photos carry no image addresses; this test looks at the searches and events, not at files.
  for (int k = 0; k < 20; ++k) page.photos.push_back(fake_photo(std::to_string(300 + k)));
  service_.set_page(1, page);

  run_state().end_flag = false;  // a run is under way: these are queued
  gui_.set_mode(Mode::tag);
  intake(IntakePath::start, "bird", gui_);
  gui_.set_mode(Mode::search);
  intake(IntakePath::paste, "dog", gui_);
  // Taken before main_sub empties the queue, so the ids can be compared with those in the events
  // below.
  const std::vector<QueuedRequest> queued = run_state().snapshot();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].mode, Mode::tag);
  EXPECT_EQ(queued[1].kind, RequestKind::search);
  EXPECT_LT(queued[0].id, queued[1].id);

  gui_.set_mode(Mode::tag);
  // Every search switches the radio to user. A request that read the mode late would ask for
  // something other than the &tags= or &text= expected below.
  service_.on_search([this](long long) { gui_.set_mode(Mode::user); });
  main_sub("cat", "cat", gui_);

  const auto searches = service_.search_targets();
  // Three requests of two pages each make six searches: the one passed to main_sub, then the two
  // queued.
  const std::vector<std::string> expected = {"&tags=cat&",  "&tags=cat&", "&tags=bird&",
                                             "&tags=bird&", "&text=dog&", "&text=dog&"};
  ASSERT_EQ(searches.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(searches[i].find(expected[i]), std::string::npos) << searches[i];

  const auto events = gui_.events<RequestEvent>();
  std::vector<std::tuple<RequestEvent::Phase, std::string, Mode>> seen;
  for (const RequestEvent& e : events) seen.emplace_back(e.phase, e.text, e.mode);
  using P = RequestEvent::Phase;
  EXPECT_EQ(seen, (decltype(seen){{P::queued, "bird", Mode::tag},
                                  {P::queued, "dog", Mode::search},
                                  {P::started, "cat", Mode::tag},
                                  {P::done, "cat", Mode::tag},
                                  {P::started, "bird", Mode::tag},
                                  {P::done, "bird", Mode::tag},
                                  {P::started, "dog", Mode::search},
                                  {P::done, "dog", Mode::search}}));
  // Guards the indexing below. Two queued events plus a started and a done for each of three
  // requests make 8.
  ASSERT_EQ(events.size(), 8u);
  // Events 4 and 7 are bird's start and dog's end: a request keeps the id it was given when
  // queued.
  EXPECT_EQ(events[4].id, queued[0].id);
  EXPECT_EQ(events[7].id, queued[1].id);
  EXPECT_NE(events[2].id, 0u);
  EXPECT_EQ(events[7].outcome.kind, RequestOutcome::Kind::finished);
}

// What becomes of each file is told as an event of its request, and the
// request's end sums them; the page's activity names its folder, and every
// call to the API tells the hour's budget.
TEST_F(PipelineTest, FilesAndTheirRequestAreToldAsEvents) {
  settings()._o = 1;
  const auto address = [&](const std::string& id) { return service_.url("/img/" + id + "_o.jpg"); };
  // Four photos for four outcomes: 1 is downloaded, 2 is already on disk, 3 answers with a web
  // page and 4 with status 404.
  service_.add_image("/img/1_o.jpg", 6000);
  service_.add_image("/img/2_o.jpg", 7000);
  std::ofstream(dir_ / "2_o.jpg") << "already here";
  test::FakeFile page;
  // As long as the good image 1, so its size cannot be the reason it is refused.
  page.body = std::string(6000, '<');
  page.content_type = "text/html";
  service_.add_file("/img/3_o.jpg", page);
  test::FakeFile missing;
  missing.status = 404;
  service_.add_file("/img/4_o.jpg", missing);
  FakePage listed;
  listed.total = 4;
  for (const char* id : {"1", "2", "3", "4"})
    listed.photos.push_back(
        fake_photo(id, {{"url_o", address(id)}, {"title", std::string("title ") + id}}));
  service_.set_page(1, listed);

  run_state().end_flag = false;
  main_sub("cat", "cat", gui_);

  using K = FileEvent::Kind;
  const auto files = gui_.events<FileEvent>();
  ASSERT_EQ(files.size(), 4u);
  const std::vector<std::pair<K, std::string>> kinds = {{K::saved, "title 1"},
                                                        {K::present, "title 2"},
                                                        {K::refused, "title 3"},
                                                        {K::failed, "title 4"}};
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(files[k].kind, kinds[k].first);
    EXPECT_EQ(files[k].title, kinds[k].second);
    EXPECT_EQ(files[k].path, (dir_ / (std::to_string(k + 1) + "_o.jpg")).string());
    // Bytes are told for the saved file alone; the refused page counts 0 although 6000 bytes were
    // on offer.
    EXPECT_EQ(files[k].bytes, k == 0 ? 6000 : 0);
    EXPECT_FALSE(files[k].video);
  }
  const auto requests = gui_.events<RequestEvent>();
  ASSERT_EQ(requests.size(), 2u);
  const RequestEvent& done = requests[1];
  EXPECT_EQ(done.phase, RequestEvent::Phase::done);
  for (const FileEvent& f : files) EXPECT_EQ(f.request, done.id);
  // One file of each outcome, and the 6000 bytes of the single saved image.
  EXPECT_EQ(done.counts, (RequestCounts{1, 1, 1, 1, 6000}));
  EXPECT_EQ(done.outcome.kind, RequestOutcome::Kind::finished);
  EXPECT_EQ(fs::path(done.folder), fs::path(dir_));

  const auto activities = gui_.events<Activity>();
  ASSERT_FALSE(activities.empty());
  EXPECT_EQ(activities[0].text, "1ページ目を取得しています…");
  EXPECT_EQ(activities[0].request, done.id);
  const auto budgets = gui_.events<Budget>();
  ASSERT_FALSE(budgets.empty());
  EXPECT_EQ(budgets.back().limit, 3600);
  // Each event raises the count by one, so three events starting at 5 would end at 7. The starting
  // value is left open, since calls made earlier in the process may already count.
  EXPECT_EQ(budgets.back().used, budgets.front().used + static_cast<long long>(budgets.size()) - 1);
}

// Close asks Stop while the worker is busy: in the middle of a
// transfer (which completes), or during the pause between pages (which ends
// early); queued requests are discarded and the run ends idle.
TEST_F(PipelineTest, CloseDuringATransferOrThePauseEndsTheRunCleanly) {
  for (const bool during_transfer : {true, false}) {
    SCOPED_TRACE(during_transfer ? "during a transfer" : "during the pause");
    service_.reset();
    service_.use_as_service();
    // The wait below looks for a logged line and the checks read the last one, so lines from the
    // first round must not linger.
    gui_.clear();
    fs::remove_all(dir_ / "q");
    Settings& s = settings();
    s.local_folder = (dir_ / "q").string() + "/";
    fs::create_directories(dir_ / "q");
    s._o = during_transfer ? 1 : 0;
    // The 30 s pause is longer than the 10 s allowed below for the run to end, so the second round
    // passes only if the stop cuts the pause short.
    s.page_wait = during_transfer ? 0.0 : 30.0;
    FakePage page;
    // Far more than the 20 photos listed, so another page is due and the run reaches the pause.
    page.total = 1000;
    for (int k = 0; k < 20; ++k) {
      const std::string id = std::to_string(200 + k);
      page.photos.push_back(fake_photo(id, {{"url_o", service_.url("/img/" + id + "_o.jpg")}}));
      test::FakeFile image;
      // The size and the delay between pieces keep the first transfers going long enough to
      // overlap when the stop arrives.
      image.size = 300000;
      image.piece_delay = std::chrono::milliseconds(5);
      // Stop is asked from within the first image's own transfer, so it is sure to arrive while a
      // file is under way.
      if (k == 0 && during_transfer) image.midway = [] { stop_run(); };
      service_.add_file("/img/" + id + "_o.jpg", image);
    }
    service_.set_page(1, page);

    {
      std::lock_guard<std::mutex> hold(run_state().lock);
      // A stop request cannot be withdrawn from a std::stop_source, so without a fresh one the
      // second round would begin already stopped.
      set_run_stop(std::stop_source{});
      run_state().end_flag = false;
      run_state().queue_lists = {"犬", "鳥"};
    }
    start_worker("a", "a", gui_);
    if (!during_transfer) {
      // Waits up to 1000 times 10 ms for the pause to be logged, so that the stop falls inside the
      // pause and not before it.
      for (int k = 0; k < 1000 && !gui_.has_line("wait開始します。"); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(gui_.has_line("wait開始します。"));
      stop_run();
    }
    for (int k = 0; k < 1000 && !run_state().end_flag; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(run_state().end_flag) << "the run did not end within 10 s";
    // The queue is read below without the lock, which is sound once the worker has been joined.
    join_worker();

    EXPECT_EQ(gui_.lines().back(), "終わりました。");
    EXPECT_TRUE(run_state().queue_lists.empty());
    // An empty queue alone could also mean the requests were run. That no queued request was
    // announced shows they were discarded.
    EXPECT_TRUE(lines_ending(gui_, "個目のキューを処理します。。").empty());
    if (during_transfer) {
      // The transfers under way (the first `connections` images, started
      // before the first was done) completed and were saved; nothing after
      // them was fetched.
      const auto in_flight = static_cast<int>(s.connections);
      std::vector<std::string> expected;
      for (int k = 0; k < in_flight; ++k) {
        const std::string id = std::to_string(200 + k);
        expected.push_back("/img/" + id + "_o.jpg");
        // The full length shows that the transfer was completed and not cut off by the stop.
        EXPECT_EQ(fs::file_size(dir_ / ("q/" + id + "_o.jpg")), 300000u);
      }
      auto fetched = service_.file_targets();
      // Parallel transfers may reach the service in any order. The expected names are built in
      // ascending order, so sorting makes the two lists comparable.
      std::sort(fetched.begin(), fetched.end());
      EXPECT_EQ(fetched, expected);
    }
    EXPECT_LE(service_.pages_requested().size(), 2u);
    EXPECT_EQ(gui_.error_reports(), 0);
  }
}

}  // namespace
}  // namespace quillaby
