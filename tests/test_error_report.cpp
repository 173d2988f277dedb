// Error reports are counted as the values they are: by whoever receives the
// report, whatever text it is told in, and never by a log line that happens
// to read like one.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_gui.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "recording_gui.h"
#include "search/source_sync.h"

namespace quillaby {
namespace {

// A photo's title or an album's name may be anything, the header of a report
// included; logged as a line it is only a line.
const std::vector<std::string> kLookalikes = {"=== エラー内容 ===", "type:std::runtime_error",
                                              "error:boom", "エラー行番号12"};

TEST(ErrorReportTest, LinesThatReadLikeAReportAreNoError) {
  test::RecordingGui inner;
  FaultCountingGui counting(inner);
  cli::CliGui cli(Mode::search, false);
  for (const std::string& text : kLookalikes) {
    counting.mes(text, 1);
    cli.mes(text, 1);
  }
  EXPECT_EQ(counting.faults(), 0);
  EXPECT_EQ(inner.error_reports(), 0);
  EXPECT_TRUE(inner.error_texts().empty());
  EXPECT_EQ(inner.lines(), kLookalikes);
  EXPECT_FALSE(cli.errors_reported());
}

// The window and the tests compare the four lines, so the default telling
// stays as it was, byte for byte; a one-line report is its line.
TEST(ErrorReportTest, DefaultTellingIsTheFourLinesOrTheOneLine) {
  test::RecordingGui gui;
  gui.error_mes(std::make_exception_ptr(std::runtime_error("boom")), 12);
  gui.error_line("http://x/1.jpg:refused");
  EXPECT_EQ(gui.lines(),
            (std::vector<std::string>{"=== エラー内容 ===", "type:std::runtime_error", "error:boom",
                                      "エラー行番号12", "http://x/1.jpg:refused"}));
  const std::vector<ErrorReport> want = {
      {ErrorReport::Kind::caught, "std::runtime_error", "boom", 12},
      {ErrorReport::Kind::line, "", "http://x/1.jpg:refused", 0}};
  EXPECT_EQ(gui.reports(), want);
  EXPECT_EQ(gui.error_reports(), 1);
  EXPECT_EQ(gui.error_texts(), std::vector<std::string>{"boom"});
  EXPECT_EQ(gui.error_lines(), std::vector<std::string>{"http://x/1.jpg:refused"});
}

TEST(ErrorReportTest, SomethingNotAStdExceptionIsReportedAsUnknown) {
  test::RecordingGui gui;
  gui.error_mes(std::make_exception_ptr(42), 7);
  const std::vector<ErrorReport> want = {{ErrorReport::Kind::caught, "unknown", "", 7}};
  EXPECT_EQ(gui.reports(), want);
}

// A front end that tells a report its own way: no header ever reaches a
// log line, and the report still counts.
class TerseGui : public test::RecordingGui {
 public:
  void report(const ErrorReport& r) noexcept override {
    try {
      reports_.push_back(r);
      mes("! " + r.message, 1);
    } catch (...) {
    }
  }
  std::vector<ErrorReport> reports_;
};

TEST(ErrorReportTest, ReportsCountHoweverTheyAreTold) {
  TerseGui inner;
  FaultCountingGui counting(inner);
  counting.error_mes(std::make_exception_ptr(std::runtime_error("boom")), 3);
  counting.error_line("http://x/2.mp4:refused");
  EXPECT_EQ(counting.faults(), 2);
  EXPECT_EQ(inner.lines(), (std::vector<std::string>{"! boom", "! http://x/2.mp4:refused"}));
  ASSERT_EQ(inner.reports_.size(), 2u);
  EXPECT_EQ(inner.reports_[0].kind, ErrorReport::Kind::caught);
  EXPECT_EQ(inner.reports_[0].line, 3);
  EXPECT_EQ(inner.reports_[1].kind, ErrorReport::Kind::line);
}

// The command line's exit status follows the reports, of either kind.
TEST(ErrorReportTest, TheCommandLineCountsEitherKind) {
  cli::CliGui caught(Mode::search, false);
  caught.error_mes(std::make_exception_ptr(std::runtime_error("boom")), 1);
  EXPECT_TRUE(caught.errors_reported());
  cli::CliGui refused(Mode::search, false);
  refused.error_line("http://x/3.jpg:refused");
  EXPECT_TRUE(refused.errors_reported());
}

// The end-of-run line: sizes rounded down (never more than was saved), and
// the command line's sum over every request that ended, stopped ones too.
TEST(RunSummaryTest, SizesAndTheCommandLinesSum) {
  const std::pair<long long, const char*> sizes[] = {{0, "0 B"},
                                                     {999, "999 B"},
                                                     {1000, "1.0 kB"},
                                                     {1999, "1.9 kB"},
                                                     {12'345'678, "12 MB"},
                                                     {9'999'999, "9.9 MB"},
                                                     {-5, "0 B"},
                                                     {2'000'000'000'000'000, "2000 TB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(byte_size_text(bytes), text) << bytes;

  cli::CliGui gui(Mode::search, false);
  EXPECT_EQ(gui.summary(), "");
  RequestEvent e;
  e.phase = RequestEvent::Phase::started;
  gui.request_event(e);
  e.phase = RequestEvent::Phase::done;
  e.counts = {1000, 2, 3, 4, 1'500'000};
  gui.request_event(e);
  e.counts = {1, 1, 0, 0, 500'000};
  e.outcome.kind = RequestOutcome::Kind::stopped;
  gui.request_event(e);
  EXPECT_EQ(gui.summary(), "1,001件保存、4件失敗、3件は保存済み、3件拒否 · 2.0 MB、0秒");
}

}  // namespace
}  // namespace quillaby
