// Request intake: the values each path computes, the address test, the
// percent helpers, and starting versus queueing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/stop.h"
#include "core/url.h"
#include "recording_gui.h"
#include "run/intake.h"
#include "run/run_state.h"
#include "run/workdir.h"
#include "run/worker.h"

namespace quillaby {
namespace {

using P = IntakePath;

// One case of the table below: path, mode and input go into intake_values, and the last three
// strings are compared with what it returns. The cases are filled by position, so swapping two of
// the strings here would still compile and test the wrong pairs.
struct Row {
  P path;
  Mode mode;
  std::string input;
  std::string enc_tag, tag, message;
};

// Used only to label a failing row; a value other than start and paste reads as "drop".
const char* path_name(P p) { return p == P::start ? "start" : p == P::paste ? "paste" : "drop"; }

TEST(Intake, ValuesPerPathModeAndInput) {
  // The two pages carry their text in both spellings of a query: percent escapes of UTF-8 bytes,
  // and "+" for a space. In the results enc_tag keeps the spelling of the address, so "black+cat"
  // stays, while tag is decoded to "black cat".
  const std::string search_page = "https://www.flickr.com/search/?text=%E7%8C%AB";
  const std::string plus_page = "https://www.flickr.com/search/?text=black+cat";
  const std::string user_page = "https://www.flickr.com/photos/12345678@N00/";
  // Start keeps the slash of a typed "a/b" in search mode; paste and drop reduce it to "ab" in
  // search and tag mode but still show "a/b" in the message. For a search page, start's message is
  // the encoded text and paste's is the whole address. User mode leaves "猫" unescaped, where
  // search and tag escape it.
  const std::vector<Row> rows = {
      {P::start, Mode::search, "猫", "%E7%8C%AB", "猫", "猫"},
      {P::start, Mode::tag, "猫", "%E7%8C%AB", "猫", "猫"},
      {P::start, Mode::search, "a b", "a%20b", "a b", "a b"},
      {P::start, Mode::search, "a/b", "a/b", "a/b", "a/b"},
      {P::paste, Mode::search, "a/b", "ab", "ab", "a/b"},
      {P::drop, Mode::tag, "a/b", "ab", "ab", "a/b"},
      {P::start, Mode::search, search_page, "%E7%8C%AB", "猫", "%E7%8C%AB"},
      {P::paste, Mode::search, search_page, "%E7%8C%AB", "猫", search_page},
      {P::paste, Mode::search, plus_page, "black+cat", "black cat", plus_page},
      {P::start, Mode::search, plus_page, "black+cat", "black cat", "black+cat"},
      {P::paste, Mode::search, "https://www.flickr.com/search/?text=%FF", "%FF", "\xEF\xBF\xBD",
       "https://www.flickr.com/search/?text=%FF"},
      {P::start, Mode::user, user_page, "12345678@N00", "12345678@N00", "12345678@N00"},
      {P::paste, Mode::user, user_page, "12345678@N00", "12345678@N00", "12345678@N00"},
      {P::drop, Mode::user, "http://www.flickr.com/photos/someone", "someone", "someone",
       "someone"},
      {P::start, Mode::user, "猫", "猫", "猫", "猫"},
      {P::start, Mode::place, "東京 駅", "%E6%9D%B1%E4%BA%AC%20%E9%A7%85", "東京 駅", "東京 駅"},
      {P::paste, Mode::place, "a/b", "a/b", "a/b", "a/b"},
      // Tag pages are not reduced to the tag alone.
      {P::start, Mode::tag, "https://www.flickr.com/photos/tags/cat", "tagscat", "tagscat",
       "tagscat"},
  };
  // One window serves all rows, so the count after the loop covers the whole table: even the
  // undecodable %FF reports no error.
  test::RecordingGui gui;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(path_name(r.path)) + " mode " + std::to_string(int(r.mode)) + " " +
                 r.input);
    const IntakeValues v = intake_values(r.path, r.mode, r.input, gui);
    EXPECT_EQ(v.enc_tag, r.enc_tag);
    EXPECT_EQ(v.tag, r.tag);
    EXPECT_EQ(v.message, r.message);
  }
  EXPECT_EQ(gui.error_reports(), 0);
}

TEST(Intake, AddressTestAndUrlFix) {
  // The address may stand inside other text and its host may be non-ASCII, but a single slash or
  // another scheme is not enough. The last row has a good prefix and fails on bytes that are not
  // valid UTF-8.
  const std::vector<std::pair<std::string, bool>> addresses = {
      {"https://www.flickr.com/photos/x", true},
      {"see http://a.b/c", true},
      {"http://猫.jp/", true},
      {"https:/x", false},
      {"猫", false},
      {"ftp://x/y", false},
      {"https://\xFF\xFE", false},
  };
  for (const auto& [text, expected] : addresses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_address(text), expected);
  }
  EXPECT_EQ(url_fix("https://www.flickr.com/photosfoo"), "foo");
  // Both schemes and the lone slash go wherever they stand, and the spaces stay: "a/b" becomes
  // "ab".
  EXPECT_EQ(url_fix("x https://a/b http://c"), "x ab c");
}

TEST(Intake, DroppedUrlIsTheFirstAddressOfAUriList) {
  // Covers CRLF and bare CR endings, a comment line before the address, and text that is no
  // address. The explicit length 12 keeps the trailing NUL after the 11 characters of the address;
  // without it the literal would end before the NUL.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://www.flickr.com/photos/x/\r\n", "https://www.flickr.com/photos/x/"},
      {"https://a/b\r", "https://a/b"},
      {"# comment\r\nhttps://a/b\r\nhttps://c/d\r\n", "https://a/b"},
      {std::string("https://a/b\0", 12), "https://a/b"},
      {"猫", "猫"},
      {"\r\n", ""},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(dropped_url(in), out);
  }
}

TEST(Percent, EncodeAndDecode) {
  EXPECT_EQ(encode_query_text("aZ09_.-~/ +%"), "aZ09_.-~/%20%2B%25");
  // "+" becomes a space while "%2B" becomes a real "+", so a decoded plus must not be turned into
  // a space afterwards. The malformed "%zz" and the cut-off "%4" stay as they are.
  EXPECT_EQ(form_decode_text("a+b%20c%2B%zz%4"), "a b c+%zz%4");
  // A truncated but so far valid sequence gives one U+FFFD, while bytes that cannot begin or
  // continue a sequence give one each, hence three for the surrogate. The "A" is a literal of its
  // own because "\xBDA" would be read as one hex escape.
  const std::vector<std::pair<std::string, std::string>> utf8 = {
      {"%E7%8C%AB", "猫"},
      {"%E7%8C", "\xEF\xBF\xBD"},  // truncated: one replacement
      {"%E7%41",
       "\xEF\xBF\xBD"
       "A"},                                                  // broken sequence
      {"%FF%FE", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // two invalid bytes
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [in, out] : utf8) {
    SCOPED_TRACE(in);
    EXPECT_EQ(form_decode_text(in), out);
  }
}

class IntakeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings and run state are shared by the whole process, so each test starts from the
    // defaults and not from what the previous one left.
    settings() = Settings{};
    reset_run_state();
  }
  // Runs before gui_ is destroyed, so a worker still reporting to it has ended by then.
  void TearDown() override { join_worker(); }
  test::RecordingGui gui_;
};

TEST_F(IntakeRun, QueuesWhileBusyAndStartsWhenIdle) {
  gui_.set_mode(Mode::search);
  // Only the flag is set and no worker runs, so nothing takes entries off the queue before they
  // are compared.
  run_state().end_flag = false;  // a run is in progress
  intake(P::start, "犬", gui_);
  intake(P::paste, "鳥", gui_);
  intake(P::drop, "http://x/y", gui_);
  EXPECT_EQ(gui_.lines(),
            (std::vector<std::string>{"犬をキューに入れます。", "鳥をキューに入れます。",
                                      "http://x/yをキューに追加します。"}));
  EXPECT_EQ(run_state().queue_lists, (std::deque<QueuedRequest>{"犬", "鳥", "http://x/y"}));

  gui_.clear();
  // Requests left here would be searched by the run started below.
  run_state().queue_lists.clear();
  run_state().end_flag = true;
  stop_run();  // Stop pressed while idle: the next Start sets it again
  intake(P::start, "猫", gui_);
  join_worker();
  // The stop requested while idle did not carry over into the new run.
  EXPECT_FALSE(run_stopped());
  EXPECT_TRUE(run_state().end_flag);
  const auto lines = gui_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "猫をダウンロードします。");
  EXPECT_EQ(lines.back(), "終わりました。");
}

// The window reads setting.ini again before each run; a run under way keeps
// the settings it started with, and the worker reads them meanwhile.
TEST_F(IntakeRun, SettingsAreReadAgainBetweenRunsOnly) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("qb_intake_settings_" + std::to_string(::getpid()) + ".ini");
  const auto write = [&](int connections) {
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before anything reads it.
    std::ofstream(path) << setting_example() << "[advanced]\nconnections = " << connections << "\n";
  };
  write(3);
  setting_from_file(path.string(), gui_);

  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::vector<long long> seen;  // connections at each search's start and end
  // Each search notes the setting, holds the run open until release, then notes it again. Waiting
  // gives up the lock, so the test can go on meanwhile; the time limit keeps a failure from
  // hanging. In the second run release is already true and the wait returns at once.
  set_search_function([&](const std::string&, const std::string&, Gui&) {
    std::unique_lock<std::mutex> hold(lock);
    seen.push_back(settings().connections);
    changed.notify_all();
    changed.wait_for(hold, std::chrono::seconds(30), [&] { return release; });
    seen.push_back(settings().connections);
  });

  gui_.set_mode(Mode::search);
  intake(P::start, "a", gui_);
  {
    std::unique_lock<std::mutex> hold(lock);
    // Only once the first value is noted is the run surely under way, and the file may change.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return !seen.empty(); }));
  }
  write(5);
  EXPECT_FALSE(reread_settings_when_idle(gui_));  // the run under way keeps its settings
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
    changed.notify_all();
  }
  join_worker();
  EXPECT_TRUE(reread_settings_when_idle(gui_));
  intake(P::start, "b", gui_);
  join_worker();
  // The function refers to this test's local variables, so it is taken out before they go.
  set_search_function({});
  std::filesystem::remove(path);

  // The first run sees 3 at both ends although the file said 5 by then; 3, 5 would mean its
  // settings changed under it.
  EXPECT_EQ(seen, (std::vector<long long>{3, 3, 5, 5}));
  EXPECT_EQ(gui_.error_reports(), 0);
}

// Work of the program's own (the browsable copy's build) runs on the worker
// as a run of its own: a second one is refused while it lasts, a request
// made meanwhile is queued and searched after it, and the run then ends.
TEST_F(IntakeRun, JobRunsOnTheWorkerAndRequestsWaitForIt) {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false, release = false;
  std::vector<std::string> order;
  const std::thread::id gui_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  set_search_function([&](const std::string&, const std::string& dec_tag, Gui&) {
    std::lock_guard<std::mutex> hold(lock);
    order.push_back(dec_tag);
  });
  ASSERT_TRUE(start_job(
      [&](Gui& gui) {
        std::unique_lock<std::mutex> hold(lock);
        job_thread = std::this_thread::get_id();
        started = true;
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(30), [&] { return release; });
        // Noted only after the release, so a search that had not waited for the job would come
        // first in the order.
        order.push_back("job");
        gui.mes("job done", 1);
      },
      gui_));
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return started; }));
  }
  EXPECT_FALSE(run_state().end_flag);
  // The job is still held at its wait, so this one must be refused; had it run, "second job" would
  // show in the order.
  EXPECT_FALSE(start_job([&](Gui&) { order.push_back("second job"); }, gui_));
  gui_.set_mode(Mode::search);
  intake(P::start, "猫", gui_);
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
    changed.notify_all();
  }
  // Waits for the job and also for the queued search, after which the shared variables can be read
  // without the lock.
  join_worker();
  set_search_function({});

  EXPECT_NE(job_thread, gui_thread);
  EXPECT_EQ(order, (std::vector<std::string>{"job", "猫"}));
  EXPECT_TRUE(run_state().end_flag);
  const auto lines = gui_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "終わりました。");
  EXPECT_EQ(gui_.error_reports(), 0);
}

}  // namespace
}  // namespace quillaby
