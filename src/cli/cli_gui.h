#pragma once
// The Gui of the command line: log lines go to standard output as they come,
// the mode is the one chosen at start, progress is a one-line bar on
// standard error when that is a terminal, and the requests' counts are
// summed for a line at the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/gui.h"

namespace quillaby::cli {

// The bar's text for a terminal `columns` wide: "[####------] 123 / 4,000
// 3ページ目 name", cut to fit.
std::string progress_bar(const Progress& p, int columns);

class CliGui final : public Gui {
 public:
  // `bar`: draw the progress bar on `bar_out` (a terminal).
  CliGui(Mode mode, bool bar, std::FILE* bar_out = stderr);

  void mes(const std::string& text, int select) override;
  Mode mode() const override { return mode_; }
  void set_mode(Mode m) { mode_ = m; }
  void progress(const Progress& p) override;
  void report(const ErrorReport& report) noexcept override;

  // Sums the counts of every request that ends, for summary().
  void request_event(const RequestEvent& e) noexcept override;

  // Whether any error report has been made.
  bool errors_reported() const { return errors_.load(); }
  // The one-line account of every request that ended, from the first's
  // start to the last's end (counts_summary); "" when none ended.
  std::string summary();
  // Removes the bar from the terminal, so what follows starts on a clean line.
  void clear_bar();

 private:
  void draw_locked();
  void erase_locked();

  std::atomic<Mode> mode_;
  const bool bar_;
  std::FILE* const bar_out_;
  std::atomic<bool> errors_{false};
  std::mutex lock_;
  Progress last_;
  RequestCounts counts_;  // of the requests ended so far
  int ended_ = 0;
  std::chrono::steady_clock::time_point first_started_{}, last_ended_{};
  bool shown_ = false;   // the bar is on the screen
  bool active_ = false;  // a search is under way
  std::chrono::steady_clock::time_point drawn_at_{};
};

}  // namespace quillaby::cli
