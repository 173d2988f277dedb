// The log pane on a frame of its own: the window's cap on lines, the
// problems-only filter, and the log file's rotation (linked into ondata_test,
// which starts the toolkit).
#include "app/log_pane.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/frame.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/log_file.h"

namespace {

using quillaby_app::LogFile;
using quillaby_app::LogLine;
using quillaby_app::LogPane;

std::vector<LogLine> numbered(int from, int to, bool problem = false) {
  std::vector<LogLine> lines;
  for (int k = from; k <= to; ++k) lines.push_back({"line " + std::to_string(k), problem});
  return lines;
}

std::vector<std::string> shown_lines(const LogPane& pane) {
  std::vector<std::string> lines;
  std::istringstream in(pane.text()->GetValue().utf8_string());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogPaneTest : public testing::Test {
 protected:
  void SetUp() override {
    frame_ = new wxFrame(nullptr, wxID_ANY, "log pane");
    pane_ = new LogPane(frame_);
  }
  void TearDown() override { frame_->Destroy(); }
  wxFrame* frame_ = nullptr;
  LogPane* pane_ = nullptr;
};

TEST_F(LogPaneTest, KeepsTheNewestLinesUpToTheCap) {
  const int cap = static_cast<int>(LogPane::kMaxLines);
  // Small batches that cross the cap, then one batch larger than it alone.
  const struct {
    std::vector<std::pair<int, int>> batches;
    int first, last;
  } cases[] = {
      {{{1, cap - 1}, {cap, cap + 2}, {cap + 3, cap + 5}}, 6, cap + 5},
      {{{1, 10}, {11, cap + 30}}, 31, cap + 30},
  };
  for (const auto& c : cases) {
    pane_->clear();
    for (const auto& [from, to] : c.batches) pane_->append(numbered(from, to));
    const std::vector<std::string> shown = shown_lines(*pane_);
    ASSERT_EQ(shown.size(), LogPane::kMaxLines);
    EXPECT_EQ(pane_->held(), LogPane::kMaxLines);
    EXPECT_EQ(shown.front(), "line " + std::to_string(c.first));
    EXPECT_EQ(shown.back(), "line " + std::to_string(c.last));
  }
}

TEST_F(LogPaneTest, ProblemsOnlyShowsTheProblemLinesAndBackAgain) {
  pane_->append({{"saved a", false}, {"refused b", true}, {"saved c", false}});
  pane_->set_problems_only(true);
  EXPECT_EQ(shown_lines(*pane_), (std::vector<std::string>{"refused b"}));
  // Lines arriving meanwhile are filtered as they come.
  pane_->append({{"saved d", false}, {"failed e", true}});
  EXPECT_EQ(shown_lines(*pane_), (std::vector<std::string>{"refused b", "failed e"}));
  pane_->set_problems_only(false);
  EXPECT_EQ(shown_lines(*pane_),
            (std::vector<std::string>{"saved a", "refused b", "saved c", "saved d", "failed e"}));
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(LogFile, RotatesPastItsLimitKeepingTheNewestFiles) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quillaby_log_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  {
    LogFile log(folder.string(), 40, 2);
    std::string written;
    for (int k = 0; k < 20; ++k) {
      const std::string line = "line number " + std::to_string(k) + "\n";
      ASSERT_EQ(log.append(line), "");
      written += line;
    }
    const std::string current = read_all(folder / "quillaby.log");
    const std::string one = read_all(folder / "quillaby.log.1");
    const std::string two = read_all(folder / "quillaby.log.2");
    EXPECT_FALSE(std::filesystem::exists(folder / "quillaby.log.3"));
    EXPECT_FALSE(one.empty());
    EXPECT_FALSE(two.empty());
    // The kept files, oldest first, are the end of what was written.
    const std::string kept = two + one + current;
    ASSERT_LE(kept.size(), written.size());
    EXPECT_EQ(written.substr(written.size() - kept.size()), kept);
    EXPECT_LE(one.size(), 40u + 15u);
  }
  // A folder that cannot be made says why once, and never throws.
  LogFile blocked("/proc/no/such/folder");
  EXPECT_NE(blocked.append("x\n"), "");
  EXPECT_EQ(blocked.append("y\n"), "");
  std::filesystem::remove_all(folder);
}

}  // namespace
