#pragma once
// A Gui for tests: records every mes call and every error report in order,
// and answers the mode query from a value the test sets. Reports are logged
// as the window logs them (Gui::report), so the lines show them too.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/gui.h"

namespace quillaby::test {

struct Message {
  std::string text;
  int select;
};

class RecordingGui : public Gui {
 public:
  void mes(const std::string& text, int select) override;
  Mode mode() const override { return mode_.load(); }
  void set_mode(Mode m) { mode_ = m; }
  void progress(const Progress& p) override;
  void report(const ErrorReport& report) noexcept override;
  // Notes the question and gives the answer set_confirm_answer set (no
  // unless told).
  bool confirm(const std::string& question) override;
  void set_confirm_answer(bool yes) { confirm_answer_ = yes; }
  std::vector<std::string> questions() const;

  // Every progress report, in order.
  std::vector<Progress> progress_reports() const;

  std::vector<Message> messages() const;
  // The log as the window would show it: select 1 lines, emptied by select 2.
  std::vector<std::string> log() const;
  // Every select 1 line ever written (standard output's copy).
  std::vector<std::string> lines() const;
  // Every error report, of either kind, in order.
  std::vector<ErrorReport> reports() const;
  // Number of reports of caught errors (error_mes).
  int error_reports() const;
  // The messages of the reports of caught errors, in order.
  std::vector<std::string> error_texts() const;
  // The one-line error reports (error_line), in order; each is also a line.
  std::vector<std::string> error_lines() const;
  bool has_line(const std::string& line) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  std::vector<Progress> progress_;
  std::vector<ErrorReport> reports_;
  std::vector<std::string> questions_;
  std::atomic<bool> confirm_answer_{false};
  std::atomic<Mode> mode_{Mode::user};
};

}  // namespace quillaby::test
