#pragma once
// A Gui for tests: records every mes call, every error report and every
// typed run event in order, and answers the mode query from a value the test
// sets. Reports are logged as the window logs them (Gui::report), so the
// lines show them too.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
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
  void request_event(const RequestEvent& e) noexcept override { record(e); }
  void file_event(const FileEvent& e) noexcept override { record(e); }
  void waiting(const WaitEvent& e) noexcept override { record(e); }
  void activity(const Activity& a) noexcept override { record(a); }
  void budget(const Budget& b) noexcept override { record(b); }
  void outcome(const RequestOutcome& o) noexcept override { record(o); }

  // Every event of type E (RequestEvent, FileEvent, ...), in order.
  template <typename E>
  std::vector<E> events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return std::get<std::vector<E>>(events_);
  }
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

  // When set, called with each mes text before it is recorded, on the
  // caller's thread: a test can look at the disk at the moment a line is
  // logged (what a kill then would leave). Set before the work starts.
  std::function<void(const std::string&)> on_mes;

 private:
  template <typename E>
  void record(const E& e) noexcept {
    try {
      std::lock_guard<std::mutex> hold(lock_);
      std::get<std::vector<E>>(events_).push_back(e);
    } catch (...) {
      // A recorder that cannot grow has nothing better to do.
    }
  }

  mutable std::mutex lock_;
  std::tuple<std::vector<RequestEvent>, std::vector<FileEvent>, std::vector<WaitEvent>,
             std::vector<Activity>, std::vector<Budget>, std::vector<RequestOutcome>>
      events_;
  std::vector<Message> messages_;
  std::vector<Progress> progress_;
  std::vector<ErrorReport> reports_;
  std::vector<std::string> questions_;
  std::atomic<bool> confirm_answer_{false};
  std::atomic<Mode> mode_{Mode::user};
};

}  // namespace quillaby::test
