// Passing faults: the retry policy on its own, and the page request, the
// geocoder request and the image and video transfers recovering from
// scripted faults of the fake service. Also the placeholder image and what a
// first run needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/url.h"
#include "download/process.h"
#include "fake_service.h"
#include "net/http.h"
#include "net/retry.h"
#include "run/run_state.h"
#include "run/worker.h"
#include "search/pacing.h"
#include "search/page_loop.h"
#include "search/place.h"
#include "search/request.h"
#include "service_test.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_photo;
using test::FakeFile;
using test::FakePage;
using Sys = std::chrono::system_clock;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ------------------------------------------------------------ the policy

TEST(RetryPolicyTest, WaitBeforeEachRetry) {
  // The instant is fixed so that the rows with a date can be worked out by hand: 22:14:00 lies 40
  // s after it, and 22:00:00 lies before it and so asks for nothing.
  const Sys::time_point now = Sys::from_time_t(1700000000);  // 2023-11-14 22:13:20 GMT
  struct Row {
    const char* label;
    double retry_wait;
    int k;
    std::string retry_after;
    double seconds;
  };
  // The expected wait is the larger of two figures, held to 600: the first wait doubled k - 1
  // times, and what Retry-After asks for. With 1 s and k = 4 the doubling gives 8, which beats a
  // header of 3; with 100 s and k = 4 it gives 800, cut to 600. A header that is neither a number
  // nor a date leaves the doubling alone.
  const Row rows[] = {
      {"first", 1, 1, "", 1},
      {"second doubles", 1, 2, "", 2},
      {"fourth", 1, 4, "", 8},
      {"fractions", 0.25, 3, "", 1},
      {"Retry-After longer", 1, 1, "30", 30},
      {"Retry-After shorter", 1, 4, "3", 8},
      {"Retry-After as a date", 1, 1, "Tue, 14 Nov 2023 22:14:00 GMT", 40},
      {"date in the past", 1, 2, "Tue, 14 Nov 2023 22:00:00 GMT", 2},
      {"never more than 600", 1, 1, "86400", 600},
      {"huge number", 1, 1, "99999999999999999999", 600},
      {"doubling capped too", 100, 4, "", 600},
      {"unreadable Retry-After", 1, 1, "soon", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_DOUBLE_EQ(retry_seconds({4, row.retry_wait}, row.k, row.retry_after, now), row.seconds);
  }
}

// A fault that brought no status is judged by its kind alone; a status fault is judged by its
// code. The 501 and 505 rows show that the 5xx range does not pass as a whole, so a check such as
// "status >= 500" would break this table.
TEST(RetryPolicyTest, WhichFailuresArePassing) {
  struct Row {
    TransferFault fault;
    long status;
    bool passing;
  };
  const Row rows[] = {
      {TransferFault::connect, 0, true},      {TransferFault::reset, 0, true},
      {TransferFault::timeout, 0, true},      {TransferFault::cut_off, 0, true},
      {TransferFault::service_busy, 0, true}, {TransferFault::other, 0, false},
      {TransferFault::status, 408, true},     {TransferFault::status, 425, true},
      {TransferFault::status, 429, true},     {TransferFault::status, 500, true},
      {TransferFault::status, 502, true},     {TransferFault::status, 503, true},
      {TransferFault::status, 504, true},     {TransferFault::status, 404, false},
      {TransferFault::status, 400, false},    {TransferFault::status, 501, false},
      {TransferFault::status, 403, false},    {TransferFault::status, 505, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.fault)) + " " + std::to_string(row.status));
    EXPECT_EQ(is_passing(HttpError("x", row.fault, "r", row.status)), row.passing);
  }
  // The overload taking an exception pointer must also cope with failures that carry no fault
  // kind: an HttpError built from a message alone and an error of another type both count as
  // lasting.
  EXPECT_FALSE(is_passing(std::make_exception_ptr(HttpError("plain"))));
  EXPECT_FALSE(is_passing(std::make_exception_ptr(FileError("disk full"))));
}

// The second argument is the number of retries already made, so 0 gives k = 1 and a wait of 1 s,
// and 3 gives k = 4 and 1 * 2 * 2 * 2 = 8 s. With 4 made out of 4 the answer is no, however
// passing the fault is.
TEST(RetryPolicyTest, DecisionAndLogLine) {
  const auto failure = std::make_exception_ptr(
      HttpError("http://h/x: HTTP status 503", TransferFault::status, "HTTP 503", 503));
  const RetryPolicy policy{4, 1};
  // The address goes into the log line as it is handed in, so the caller has to mask the key
  // before asking for a decision.
  const RetryDecision first = retry_decision(failure, 0, "http://h/x?api_key=****", policy);
  EXPECT_TRUE(first.retry);
  EXPECT_EQ(first.k, 1);
  EXPECT_EQ(first.log_line, "http://h/x?api_key=****:HTTP 503。1秒後に再試行します（1/4）。");
  const RetryDecision fourth = retry_decision(failure, 3, "u", policy);
  EXPECT_EQ(fourth.log_line, "u:HTTP 503。8秒後に再試行します（4/4）。");
  EXPECT_FALSE(retry_decision(failure, 4, "u", policy).retry);
  // A policy of zero retries refuses even the first one, for a fault that would otherwise pass.
  EXPECT_FALSE(retry_decision(failure, 0, "u", {0, 1}).retry);
  EXPECT_FALSE(retry_decision(
                   std::make_exception_ptr(HttpError("u", TransferFault::status, "HTTP 404", 404)),
                   0, "u", policy)
                   .retry);
  // Whole seconds are written without a decimal point and fractions without trailing zeros; the
  // log lines compared in full further down depend on this form.
  EXPECT_EQ(seconds_text(0.5), "0.5");
  EXPECT_EQ(seconds_text(0.001), "0.001");
  EXPECT_EQ(seconds_text(600), "600");
}

// ------------------------------------------- against the fake service

class RetryTest : public test::ServiceTest {
 protected:
  // The base set-up runs first so that the values here are the ones that stand. A first wait of
  // 0.01 s keeps real waiting short: four retries take 0.01 + 0.02 + 0.04 + 0.08 = 0.15 s.
  void SetUp() override {
    ServiceTest::SetUp();
    settings().retries = 4;
    settings().retry_wait = 0.01;
    gui.set_mode(Mode::search);
  }
  // Runs the whole search on the calling thread, so once it returns the requests and log lines can
  // be counted. A test that has to stop it midway needs a second thread.
  void run() { flicker_main_loop("cat", "cat", gui); }
  // Finds the retries by the wording that retry_decision puts in its log line, in the order
  // logged. If that wording changes, this filter finds nothing, and the checks for an empty result
  // would pass without proving anything.
  std::vector<std::string> retry_lines() const {
    std::vector<std::string> out;
    for (const auto& l : gui.lines())
      if (contains(l, "秒後に再試行します")) out.push_back(l);
    return out;
  }
  static FakeFile status(int code) {
    FakeFile f;
    f.status = code;
    f.body = "busy";
    f.content_type = "text/plain";
    return f;
  }
  static FakeFile reset() {
    FakeFile f;
    f.reset = true;
    return f;
  }
  // The failure is told only in the body, wrapped in a foo(...) call, and no error status is set.
  // The page request has to look at the code inside to see that 105 is worth a retry.
  static FakeFile busy_105() {
    FakeFile f;
    f.body = R"(foo({"stat":"fail","code":105,"message":"Service currently unavailable"}))";
    f.content_type = "application/json";
    return f;
  }
  // A body of 10000 bytes broken off after 100, which the client must notice as an unfinished
  // transfer and not take for a short answer.
  static FakeFile cut_off() {
    FakeFile f;
    f.size = 10000;
    f.cut_at = 100;
    return f;
  }
};

// The scripted faults answer the first requests for page 1 one by one, and the page given to
// set_page answers the request after them. A run that recovers therefore makes one request more
// than there are faults, and reports no error.
TEST_F(RetryTest, PageRequestRecoversFromEachPassingFault) {
  struct Row {
    const char* label;
    std::vector<FakeFile> faults;
    std::vector<std::string> reasons;  // a part of each retry line's reason
  };
  // One second is longer than the 0.01 s the policy would wait, so the log line shows whether the
  // header was obeyed. This row really waits that second.
  FakeFile retry_after = status(429);
  retry_after.headers = {{"Retry-After", "1"}};
  const std::vector<Row> rows = {
      {"reset once", {reset()}, {"reset"}},
      {"502 twice", {status(502), status(502)}, {":HTTP 502。", ":HTTP 502。"}},
      {"429 with Retry-After", {retry_after}, {":HTTP 429。1秒後"}},
      {"stat:fail 105", {busy_105()}, {"stat:fail code 105"}},
      {"cut-off body", {cut_off()}, {"transfer closed"}},
      {"408, 425, 500, 503",
       {status(408), status(425), status(500), status(503)},
       {"408", "425", "500", "503"}},
      {"504", {status(504)}, {"504"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Requests and log lines are counted per row, so both the service and the window's record must
    // be emptied before each one.
    service.reset();
    gui.clear();
    service.set_page(1, {2, {fake_photo("1"), fake_photo("2")}});
    service.script_page(1, row.faults);
    run();
    EXPECT_EQ(service.pages_requested().size(), row.faults.size() + 1);
    EXPECT_TRUE(gui.has_line("取得画像数2"));
    EXPECT_EQ(gui.error_reports(), 0);
    const auto lines = retry_lines();
    ASSERT_EQ(lines.size(), row.reasons.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_TRUE(contains(lines[k], row.reasons[k])) << lines[k];
      // The line must still show what was searched for while the key is masked; the check after it
      // makes sure the real key has not slipped in elsewhere in the same line.
      EXPECT_TRUE(contains(lines[k], "&api_key=****&text=cat&")) << lines[k];
      EXPECT_FALSE(contains(lines[k], "TESTKEY")) << lines[k];
      EXPECT_TRUE(contains(lines[k], "（" + std::to_string(k + 1) + "/4）。")) << lines[k];
    }
  }
}

TEST_F(RetryTest, LastingFaultsAreNotRetried) {
  FakeFile invalid_key;
  invalid_key.body = R"(foo({"stat":"fail","code":100,"message":"Invalid API Key"}))";
  // A good page stands behind each single fault, so a mistaken retry would succeed and show up as
  // a second request. The last fault has the same shape as busy_105 but code 100, which proves
  // that the code decides and not the mere "fail".
  for (const FakeFile& fault : {status(404), status(400), invalid_key}) {
    service.reset();
    gui.clear();
    service.set_page(1, {1, {fake_photo("1")}});
    service.script_page(1, {fault});
    run();
    EXPECT_EQ(service.pages_requested().size(), 1u);
    EXPECT_TRUE(retry_lines().empty());
    EXPECT_GE(gui.error_reports(), 1);
  }
}

TEST_F(RetryTest, FiveAttemptsThenTheFailureIsReportedAsBefore) {
  // Five faults use up the first attempt and all four retries, so the good page set on the next
  // line is not reached.
  service.script_page(1, {status(503), status(503), status(503), status(503), status(503)});
  service.set_page(1, {1, {fake_photo("1")}});
  run();
  EXPECT_EQ(service.pages_requested().size(), 5u);
  EXPECT_EQ(retry_lines().size(), 4u);
  // The fetch's error is the last: nothing parses the answer that never
  // came. Each retry's wait was told before it began.
  EXPECT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], "HTTP status 503"));
  const auto waits = gui.events<WaitEvent>();
  ASSERT_EQ(waits.size(), 4u);
  for (const WaitEvent& w : waits) EXPECT_EQ(w.reason, WaitEvent::Reason::retry);
  // With the first wait at 0.01 s the fourth is 0.08 s. Only the growth is compared, not the exact
  // lengths.
  EXPECT_LT(waits[0].length, waits[3].length);  // the waits grow

  // A "service unavailable" answer that stays so is read and reported as any
  // unreadable answer is.
  service.reset();
  gui.clear();
  // One retry means two attempts, and two busy answers are scripted to fill both.
  settings().retries = 1;
  service.script_page(1, {busy_105(), busy_105()});
  run();
  EXPECT_EQ(service.pages_requested().size(), 2u);
  // The service keeps the target as it was really sent, key included, so it has to be masked the
  // same way before it can be compared with the log line.
  const std::string shown = service.base() + redact(service.search_targets()[0]);
  EXPECT_EQ(retry_lines(),
            std::vector<std::string>{shown + ":stat:fail code 105: Service currently unavailable。"
                                             "0.01秒後に再試行します（1/1）。"});
  // Told once, though reading the total and reading the array both fail on it.
  ASSERT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], "105"));
}

TEST_F(RetryTest, RetriesZeroTurnsRetryingOff) {
  // The good page behind the 502 would be fetched if a retry were made, so the request count of 1
  // is what proves that retrying is off.
  settings().retries = 0;
  service.script_page(1, {status(502)});
  service.set_page(1, {1, {fake_photo("1")}});
  run();
  EXPECT_EQ(service.pages_requested().size(), 1u);
  EXPECT_TRUE(retry_lines().empty());
}

TEST_F(RetryTest, StopEndsARetryWaitAtOnce) {
  // With a first wait of ten minutes, the run can come back within the limit below only if the
  // stop cuts the wait short.
  settings().retry_wait = 600;
  service.script_page(1, {status(503)});
  // run() occupies this thread, so the stop has to come from another one. The 200 ms give the run
  // time to fetch the 503 and begin its wait.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_run();
  });
  const auto began = std::chrono::steady_clock::now();
  run();
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(10));
  // The stopped wait is not followed by the retry it was for: the first request stays the only
  // one.
  EXPECT_EQ(service.pages_requested().size(), 1u);
  ASSERT_EQ(retry_lines().size(), 1u);
  EXPECT_TRUE(contains(retry_lines()[0], "600秒後に再試行します（1/4）。"));
}

// Stop pressed while a run waits (the worker's own thread, stopped as the
// window's Stop does) ends the wait and the run at once, whatever the wait is
// for: a page's retry, a file's retry among the transfers running at once,
// the pause between pages, the hour's budget. Every wait here would last a
// minute or more.
TEST_F(RetryTest, StopDuringAWaitEndsTheRunAtOnce) {
  struct Row {
    const char* label;
    std::function<void()> arrange;
    const char* waiting_line;  // the part of the line logged as the wait begins
  };
  const Row rows[] = {
      {"a page's retry",
       [&] {
         settings().retry_wait = 60;
         service.script_page(1, {status(503)});
       },
       "60秒後に再試行します（1/4）。"},
      {"a file's retry beside others",
       [&] {
         // The first file can be fetched at once while the second gets a 503 and waits, so the
         // stop has to end a wait inside one of several transfers.
         settings().retry_wait = 60;
         settings()._o = 1;
         service.set_page(1, {2,
                              {fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}),
                               fake_photo("2", {{"url_o", service.url("/img/2_o.jpg")}})}});
         service.add_image("/img/1_o.jpg", 5000);
         service.add_file("/img/2_o.jpg", status(503));
       },
       "60秒後に再試行します（1/4）。"},
      {"the pause between pages",
       [&] {
         settings().page_wait = 60.0;
         service.set_page(1, {40, test::spread_photos(20, 1, 20)});
         service.set_page(2, {40, test::spread_photos(20, 21, 40, 21)});
       },
       "wait開始します。"},
      {"the hour's budget",
       [&] {
         // The first page spends the only request allowed in the hour, so the second page has to
         // wait for nearly all of it.
         set_gate_budget(1, std::chrono::hours(1));
         service.set_page(1, {40, test::spread_photos(20, 1, 20)});
         service.set_page(2, {40, test::spread_photos(20, 21, 40, 21)});
       },
       "APIの利用上限に達したので、"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    service.reset();
    // Budget and spent requests live in the gate, outside the fixture's settings, and would carry
    // over from the row before. For the same reason the gate is reset again once the row is done.
    reset_api_gate();
    gui.clear();
    fs::remove_all(dir);
    fs::create_directories(dir);
    // These go back to quick values before arrange() runs, so that each row waits for the one
    // reason it sets up and not for one left by an earlier row.
    settings().retry_wait = 0.01;
    settings()._o = 0;
    settings().page_wait = 0.0;
    row.arrange();
    {
      // The loop after stop_worker polls end_flag, so it is cleared before the worker starts; a
      // true left by the previous row could otherwise be taken for the end of this run.
      std::lock_guard<std::mutex> hold(run_state().lock);
      run_state().end_flag = false;
    }
    start_worker("cat", "cat", gui);
    const auto waiting = [&] {
      for (const auto& l : gui.lines())
        if (contains(l, row.waiting_line)) return true;
      return false;
    };
    // Stop is pressed only once the line announcing the wait has been logged, so what is timed is
    // the end of a wait and not of a request. The loop gives up after 1000 steps of 10 ms.
    for (int k = 0; k < 1000 && !waiting(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(waiting()) << "the wait did not begin within 10 s";
    const auto stopped_at = std::chrono::steady_clock::now();
    stop_worker();
    for (int k = 0; k < 1000 && !run_state().end_flag; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    // The flag is checked before joining, because a join on a run that did not end would hang here
    // instead of failing.
    ASSERT_TRUE(run_state().end_flag) << "the run did not end within 10 s of Stop";
    join_worker();
    EXPECT_LT(took, std::chrono::seconds(2));
    // Read after the join, when the worker can log nothing more: a stopped run still closes with
    // its usual last line.
    EXPECT_EQ(gui.lines().back(), "終わりました。");
    reset_api_gate();
  }
}

TEST_F(RetryTest, ImageAndVideoTransfersRecover) {
  settings()._o = 1;
  service.set_page(1, {2,
                       {fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}),
                        fake_photo("2", {{"media", "video"}})}});
  service.add_image("/img/1_o.jpg", 5000);
  service.add_video_file("/video_download.gne?id=2", 9000);
  // Each script comes before the real file: the image is asked for three times (reset, 503, body)
  // and the video twice (cut off, body), which makes the five targets and three retry lines
  // expected below.
  service.script("/img/1_o.jpg", {reset(), status(503)});
  service.script("/video_download.gne?id=2", {cut_off()});
  run();
  // The two files' transfers run side by side, so only each one's own
  // requests come in order.
  auto targets = service.file_targets();
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/img/1_o.jpg", "/img/1_o.jpg", "/img/1_o.jpg",
                                      "/video_download.gne?id=2", "/video_download.gne?id=2"}));
  EXPECT_EQ(test::FakeService::image_bytes("/img/1_o.jpg", 5000).size(),
            fs::file_size(path_of("1_o.jpg")));
  // The full size shows that the piece received before the cut neither stayed as the result nor
  // was added to the second transfer.
  EXPECT_EQ(fs::file_size(path_of("2.mp4")), 9000u);
  EXPECT_EQ(gui.error_reports(), 0);
  const auto lines = retry_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], service.url("/img/1_o.jpg") + ":HTTP 503。0.02秒後に再試行します（2/4）。");
}

TEST_F(RetryTest, PlaceholderImageIsNotSaved) {
  settings()._o = 1;
  settings()._z = 1;
  service.set_page(1, {1,
                       {fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")},
                                         {"url_z", service.url("/img/1_z.jpg")}})}});
  // The address of the original redirects to the placeholder, which is served as a proper image
  // with status 200 or the like, so the address the transfer ends at is what gives it away. The
  // smaller size of the same photo must still be saved.
  FakeFile moved;
  moved.redirect_to = service.url("/images/photo_unavailable.png");
  service.add_file("/img/1_o.jpg", moved);
  service.add_image("/images/photo_unavailable.png", 9000);
  service.add_image("/img/1_z.jpg", 5000);
  run();
  EXPECT_FALSE(fs::exists(path_of("1_o.jpg")));
  EXPECT_TRUE(fs::exists(path_of("1_z.jpg")));
  const auto lines = gui.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       service.url("/img/1_o.jpg") + ":提供されていない画像なので保存しません。"),
            1);
  EXPECT_EQ(gui.error_reports(), 0);
  // Only the final address counts: a name holding the words is saved.
  EXPECT_FALSE(is_placeholder_address("http://h/a/b.jpg?x=/photo_unavailable"));
  EXPECT_TRUE(is_placeholder_address("https://s.yimg.com/pw/images/en-us/photo_unavailable.png"));
}

// ------------------------------------------------------ the rate budget

TEST(RateBudgetTest, AnyHourHoldsAtMostTheLimit) {
  using Clock = RateBudget::Clock;
  const Clock::time_point t0{};
  RateBudget b(3, std::chrono::seconds(10));
  // Requests are recorded at 0, 1 and 2 s. At 3 s the budget is full until the first turns 10 s
  // old, hence 7. At exactly 10 s that one no longer counts; once another is recorded there, the
  // oldest is the one from 1 s, hence a wait of 1. Asking for the wait records nothing by itself.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(b.wait_needed(t0 + std::chrono::seconds(k)), Clock::duration::zero());
    b.record(t0 + std::chrono::seconds(k));
  }
  EXPECT_EQ(b.wait_needed(t0 + std::chrono::seconds(3)), std::chrono::seconds(7));
  EXPECT_EQ(b.wait_needed(t0 + std::chrono::seconds(10)), Clock::duration::zero());
  b.record(t0 + std::chrono::seconds(10));
  EXPECT_EQ(b.wait_needed(t0 + std::chrono::seconds(10)), std::chrono::seconds(1));
}

// A clock the test moves: sleeping moves it on at once. The fake service's
// thread may read it (at()) while a run sleeps on it.
struct FakeClock {
  std::mutex lock;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The length of each sleep in seconds, in order, so a test can state exactly which waits were
  // made.
  std::vector<double> slept;
  std::chrono::steady_clock::time_point at() {
    std::lock_guard<std::mutex> hold(lock);
    return now;
  }
  // Both functions point back at this object, so the gate must be reset before the clock is
  // destroyed. The sleep ignores the stop token and reports true each time, which means a stop
  // during a wait has to be tested on the real clock.
  GateClock gate() {
    return {[this] { return at(); },
            [this](std::chrono::steady_clock::duration d, const std::stop_token&) {
              std::lock_guard<std::mutex> hold(lock);
              slept.push_back(std::chrono::duration<double>(d).count());
              now += d;
              return true;
            }};
  }
};

// Tests of the pacing clock on a clock they move, with page_wait unset.
class PacingTest : public RetryTest {
 protected:
  void SetUp() override {
    RetryTest::SetUp();
    set_gate_clock(clock.gate());
    // Unset is not the same as zero: without a value the pages of a listing get the 5 s spacing
    // checked below.
    settings().page_wait.reset();
  }
  void TearDown() override {
    // The gate still holds functions that use this fixture's clock, so it lets go of them before
    // anything is torn down.
    reset_api_gate();
    RetryTest::TearDown();
  }
  FakeClock clock;
};

// As fast as they are asked for, 3,601 requests take the least time the
// budgets allow: 60 at once, then 60 more each minute, and the 3,601st an
// hour after the first.
TEST_F(PacingTest, BudgetsSpread3601RequestsOverAnHour) {
  using namespace std::chrono_literals;
  std::vector<std::chrono::steady_clock::time_point> sent;
  for (int k = 0; k < 3601; ++k) {
    // The gate does its waiting before it returns, so the clock read afterwards is the moment the
    // request may go out. All of this happens on one thread, which is why now is read without the
    // lock.
    ASSERT_TRUE(api_gate(gui, CallKind::lookup));
    sent.push_back(clock.now);
  }
  // If request k + 60 comes at least 60 s after request k, no span shorter than a minute holds 61
  // of them. The equalities that follow check the other side: no time is lost beyond what the
  // budgets demand.
  for (std::size_t k = 0; k + 60 < sent.size(); ++k)
    ASSERT_GE(sent[k + 60] - sent[k], 60s) << "request " << k + 60;
  EXPECT_GE(sent[3600] - sent[0], 1h);
  EXPECT_EQ(sent[59], sent[0]);
  EXPECT_EQ(sent[3600] - sent[0], 1h);
  EXPECT_EQ(pacing().calls_made(CallKind::lookup), 3601u);
  const auto lines = gui.lines();
  // A wait falls before requests 60, 120 and so on up to 3600, counted from 0, which makes 60.
  // Before the last one the clock stands at 59 minutes, so the minute's and the hour's budget both
  // ask for 60 s, and the hour's is the one named.
  EXPECT_EQ(lines.size(), 60u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "APIの利用上限に達したので、60秒待ちます。"),
            60);
  // Each wait says which budget it is for: the minute's, but for the last,
  // which the hour's budget holds back.
  const auto waits = gui.events<WaitEvent>();
  ASSERT_EQ(waits.size(), 60u);
  for (std::size_t k = 0; k + 1 < waits.size(); ++k)
    EXPECT_EQ(waits[k].reason, WaitEvent::Reason::minute_limit) << "wait " << k;
  EXPECT_EQ(waits.back().reason, WaitEvent::Reason::hourly_limit);
}

// The hour's budget, set lower, holds on its own: the minute's has room.
TEST_F(PacingTest, HourBudgetWaitsForTheOldestRequest) {
  // Thirty requests a minute apart leave the clock 1800 s after the first, which leaves the hour
  // at 3600 s, so the next waits 1800 s. That next one is of another kind than the rest: the kinds
  // share one budget.
  set_gate_budget(30, std::chrono::hours(1));
  for (int k = 0; k < 30; ++k) {
    ASSERT_TRUE(api_gate(gui, CallKind::lookup));
    clock.now += std::chrono::seconds(60);
  }
  EXPECT_TRUE(gui.lines().empty());
  ASSERT_TRUE(api_gate(gui, CallKind::first_page));
  EXPECT_EQ(gui.lines(), std::vector<std::string>{"APIの利用上限に達したので、1800秒待ちます。"});
  EXPECT_EQ(clock.slept, std::vector<double>{1800});
  const auto waits = gui.events<WaitEvent>();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].reason, WaitEvent::Reason::hourly_limit);
}

TEST_F(RetryTest, BudgetHoldsAcrossSearches) {
  FakeClock clock;
  set_gate_clock(clock.gate());
  set_gate_budget(5, std::chrono::hours(1));
  service.set_page(1, {40, test::spread_photos(20, 1, 20)});
  service.set_page(2, {40, test::spread_photos(20, 21, 40, 21)});
  for (int search = 0; search < 3; ++search) {
    // The searches start at 60, 120 and 180 s and make two requests each. The fifth request fills
    // the budget at 180 s, and the sixth must wait for 60 + 3600 = 3660 s, which is 3480 s away.
    clock.now += std::chrono::seconds(60);
    flicker_main_loop("cat", "cat" + std::to_string(search), gui);
  }
  EXPECT_EQ(service.pages_requested(), (std::vector<long long>{1, 2, 1, 2, 1, 2}));
  // The sixth request waits until the first is an hour old.
  EXPECT_EQ(clock.slept, std::vector<double>{3600 - 120});
  EXPECT_TRUE(gui.has_line("APIの利用上限に達したので、3480秒待ちます。"));
  // The clock is a local of this test, so the gate must drop it before the function returns.
  reset_api_gate();
}

TEST_F(RetryTest, StopEndsABudgetWait) {
  // The first run spends the only request and the second waits on the real clock for it to come
  // back. The service is not reset in between, so a count of 1 covers both runs.
  set_gate_budget(1, std::chrono::seconds(600));
  service.set_page(1, {1, {fake_photo("1")}});
  run();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_run();
  });
  const auto began = std::chrono::steady_clock::now();
  run();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(service.pages_requested().size(), 1u);
  EXPECT_TRUE(gui.has_line("APIの利用上限に達したので、600秒待ちます。"));
  EXPECT_EQ(gui.error_reports(), 0);
}

// With page_wait unset a listing's pages start 5 s apart; the next
// listing's first page does not wait for them.
TEST_F(PacingTest, PagesOfOneListingGo5SecondsApart) {
  using namespace std::chrono_literals;
  std::vector<std::chrono::steady_clock::time_point> arrived;
  std::mutex lock;
  // The callback runs on the service's thread, so the list has its own lock and the clock is read
  // through at().
  service.on_search([&](long long) {
    std::lock_guard<std::mutex> hold(lock);
    arrived.push_back(clock.at());
  });
  service.set_page(1, {60, test::spread_photos(20, 1, 20)});
  service.set_page(2, {60, test::spread_photos(20, 21, 40, 21)});
  service.set_page(3, {60, test::spread_photos(20, 41, 60, 41)});
  run();
  flicker_main_loop("dog", "dog", gui);
  EXPECT_EQ(service.pages_requested(), (std::vector<long long>{1, 2, 3, 1, 2, 3}));
  ASSERT_EQ(arrived.size(), 6u);
  // Entries 1, 2 and 4, 5 are the later pages of the two listings, each 5 s after the page before.
  // Entry 3 opens the second listing and comes at the very moment of entry 2. Four pauses in all,
  // which the log counts below repeat.
  for (std::size_t k : {1u, 2u, 4u, 5u}) EXPECT_EQ(arrived[k] - arrived[k - 1], 5s) << k;
  EXPECT_EQ(arrived[3], arrived[2]);
  EXPECT_EQ(pacing().calls_made(CallKind::first_page), 2u);
  EXPECT_EQ(pacing().calls_made(CallKind::next_page), 4u);
  const auto lines = gui.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "api連続取得防止の為にwait開始"), 4);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "wait開始します。"), 4);
}

// With page_wait set, a new search's first page still goes at once: only the
// pages of one listing keep the pause.
TEST_F(RetryTest, NextSearchDoesNotWaitForPageWait) {
  // This runs on the real clock: if the second search kept the pause, the two runs would take a
  // minute and not stay under 30 s.
  settings().page_wait = 60.0;
  service.set_page(1, {1, {fake_photo("1")}});
  const auto began = std::chrono::steady_clock::now();
  run();
  run();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(service.pages_requested(), (std::vector<long long>{1, 1}));
  EXPECT_FALSE(gui.has_line("wait開始します。"));
}

// One look-up per video, as fast as the budgets allow: never more than 60
// requests (the page among them) in any minute, and no spacing besides.
TEST_F(PacingTest, HundredLookUpsKeepSixtyAMinute) {
  using namespace std::chrono_literals;
  // Several transfers run side by side, so the look-ups reach the gate from more than one thread
  // and the budget has to hold across them.
  settings().connections = 4;
  std::vector<nlohmann::json> photos;
  for (int k = 1; k <= 100; ++k) {
    const std::string id = std::to_string(k);
    photos.push_back(fake_photo(id, {{"media", "video"}}));
    FakeFile body;
    body.body = test::FakeService::video_bytes("/v/" + id, 3000);
    body.content_type = "video/mp4";
    service.add_video(id, {"sec" + id, "", {{"720p", "720p", "", "", body}}, {}});
  }
  service.set_page(1, {100, photos});
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::mutex lock;
  service.on_request([&](const std::string& target) {
    // The callback sees the video transfers as well; only API calls carry this text, and only they
    // count against the budget.
    if (target.find("method=flickr.") == std::string::npos) return;
    std::lock_guard<std::mutex> hold(lock);
    asked.push_back(clock.at());
  });
  run();
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_EQ(pacing().calls_made(CallKind::first_page), 1u);
  EXPECT_EQ(pacing().calls_made(CallKind::lookup), 100u);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(asked.size(), 101u);
  // Look-ups made side by side may be noted out of order, and the comparison 60 places apart needs
  // ascending times.
  std::sort(asked.begin(), asked.end());
  for (std::size_t k = 0; k + 60 < asked.size(); ++k)
    EXPECT_GE(asked[k + 60] - asked[k], 60s) << "request " << k + 60;
  // The least time: the first 60 at once, the other 41 a minute later.
  EXPECT_EQ(asked[59], asked[0]);
  EXPECT_EQ(asked[100] - asked[0], 60s);
}

// The image host's 429 and its Retry-After hold up that file's transfer
// alone: the API's clock neither waits nor counts for it.
TEST_F(PacingTest, ImageHost429SlowsNoApiCall) {
  using namespace std::chrono_literals;
  settings()._o = 1;
  std::vector<std::chrono::steady_clock::time_point> arrived;
  std::mutex lock;
  service.on_search([&](long long) {
    std::lock_guard<std::mutex> hold(lock);
    arrived.push_back(clock.at());
  });
  auto first = test::spread_photos(20, 1, 20);
  first[0]["url_o"] = service.url("/img/1_o.jpg");
  service.add_image("/img/1_o.jpg", 5000);
  FakeFile busy = status(429);
  busy.headers = {{"Retry-After", "1"}};
  // The 429 answers the first request for the file and the real image the second. The file's wait
  // of 1 s passes in real time, so it must not show up on the fake clock.
  service.script("/img/1_o.jpg", {busy});
  service.set_page(1, {40, first});
  service.set_page(2, {40, test::spread_photos(20, 21, 40, 21)});
  run();
  EXPECT_EQ(fs::file_size(path_of("1_o.jpg")), 5000u);
  EXPECT_EQ(retry_lines(), std::vector<std::string>{service.url("/img/1_o.jpg") +
                                                    ":HTTP 429。1秒後に再試行します（1/4）。"});
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[1] - arrived[0], 5s);
  // The one sleep on the gate's clock is the pause between the two pages; the calls counted next
  // are those two pages, without the file's two requests.
  EXPECT_EQ(clock.slept, std::vector<double>{5});
  EXPECT_EQ(pacing().calls_made(CallKind::first_page) + pacing().calls_made(CallKind::next_page) +
                pacing().calls_made(CallKind::lookup),
            2u);
  for (const auto& line : gui.lines()) EXPECT_FALSE(contains(line, "APIの利用上限")) << line;
}

// --------------------------------------------------------- a first run

TEST_F(RetryTest, EmptyKeysEndTheSearchBeforeAnyRequest) {
  // The whole log is compared, so the search must end with this one message and add nothing to it.
  settings().api_st = "";
  run();
  EXPECT_TRUE(service.targets().empty());
  EXPECT_EQ(gui.lines(),
            std::vector<std::string>{"setting.ini の api に API キーを入れてください。"});

  gui.clear();
  // The search key is filled in again, so that in place mode the missing geocoder id is the only
  // thing left to complain about.
  settings().api_st = "TESTKEY";
  settings().yahoo_api_key = "";
  gui.set_mode(Mode::place);
  run();
  EXPECT_TRUE(service.targets().empty());
  EXPECT_EQ(gui.lines(),
            std::vector<std::string>{
                "setting.ini の yahoo_api_key にアプリケーションIDを入れてください。"});
}

TEST_F(RetryTest, GeocoderRequestIsRetriedAndItsIdNeverShown) {
  settings().geocoder_base = service.base();
  settings().yahoo_api_key = "APPSECRET";
  const std::string target =
      "/geocode/cont/V1/contentsGeoCoder?appid=APPSECRET&query=Tokyo"
      "&category=address";
  FakeFile answer;
  answer.body = "<Coordinates>139.7,35.6</Coordinates>";
  service.add_file(target, answer);
  // The 502 is served first and the coordinates on the retry. The answer gives the longitude
  // before the latitude, so lat_st must come from the second number.
  service.script(target, {status(502)});
  const PlacePosition pos = place_lookup("Tokyo", gui);
  EXPECT_EQ(pos.lat_st, "35.6");
  ASSERT_EQ(retry_lines().size(), 1u);
  EXPECT_TRUE(contains(retry_lines()[0], "appid=****&query=Tokyo")) << retry_lines()[0];

  // Failing for good: no message shows the id.
  gui.clear();
  settings().retries = 1;
  // Nothing is expected to listen on this port, so the connection itself fails. That is a passing
  // fault, so both the retry line and the final error get a chance to show the id.
  settings().geocoder_base = "http://127.0.0.1:1";
  place_lookup("Tokyo", gui);
  EXPECT_EQ(gui.error_reports(), 1);
  for (const auto& line : gui.lines()) EXPECT_FALSE(contains(line, "APPSECRET")) << line;
  EXPECT_TRUE(contains(gui.error_texts()[0], "appid=****"));
}

TEST_F(RetryTest, DownloadFolderAndItsParentsAreMade) {
  settings()._o = 1;
  service.set_page(1, {1, {fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}})}});
  service.add_image("/img/1_o.jpg", 5000);
  for (long long make_folder : {1LL, 0LL}) {
    SCOPED_TRACE(make_folder);
    gui.clear();
    settings().make_folder = make_folder;
    // Each round gets its own parent folder (a1, then a0), so the second cannot find folders made
    // by the first. With make_folder on, the file goes one level deeper, into cat/.
    settings().local_folder = dir + "/a" + std::to_string(make_folder) + "/b/";
    flicker_main_loop("cat", "cat", gui);
    EXPECT_TRUE(fs::exists(settings().local_folder + (make_folder ? "cat/" : "") + "1_o.jpg"));
    EXPECT_EQ(gui.error_reports(), 0);
  }
}

// The run command's own working folder: the example settings with a key and
// the fake service, searched from inside that folder.
TEST_F(RetryTest, FirstRunFromThePreparedWorkingFolder) {
  // Both folders come from the environment, so a run of the bare test program skips this test and
  // does not fail it.
  const char* source = std::getenv("QUILLABY_SOURCE_DIR");
  const char* build = std::getenv("QUILLABY_BUILD_DIR");
  if (source == nullptr || build == nullptr) GTEST_SKIP() << "run through ctest";
  const std::string work = dir + "/work";
  ASSERT_EQ(run_process("bash", {std::string(source) + "/scripts/prepare-workdir.sh", work, build}),
            0);
  {
    std::ifstream in(work + "/setting.ini");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The line is matched whole, with both line breaks, so a longer key ending in "api" is not
    // hit. Those are the 7 characters replaced; the test stops if the example settings no longer
    // hold an empty api line.
    const auto at = text.find("\napi =\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "\napi = KEY\n");
    text += "\n[advanced]\napi_base = " + service.base() + "\nweb_base = " + service.base() +
            "\nstatic_base = " + service.base() + "/farm{farm}\npage_wait = 0\n";
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before setting() reads it.
    std::ofstream(work + "/setting.ini") << text;
  }
  // The largest size offered is saved, though no original is.
  service.set_page(1, {1,
                       {fake_photo("1", {{"url_z", service.url("/img/1_z.jpg?zz=1")},
                                         {"url_m", service.url("/img/1_m.jpg")}})}});
  service.add_image("/img/1_z.jpg", 5000);
  // The working folder belongs to the whole process, so it is kept and put back after the search;
  // later tests would otherwise run inside a folder of this one. The settings file and the
  // download folder are both found relative to it.
  const fs::path before = fs::current_path();
  fs::current_path(work);
  setting(gui);
  EXPECT_EQ(gui.error_reports(), 0);
  gui.clear();
  flicker_main_loop("cat", "cat", gui);
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(work + "/download/cat/1_z.jpg"));
  EXPECT_EQ(gui.error_reports(), 0);
}

}  // namespace
}  // namespace quillaby
