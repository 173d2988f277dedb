#pragma once
// The window as worker code sees it. The real window implements it on top of
// the toolkit's call-after; tests implement it with a recorder. Nothing in the
// core knows anything else about the window.
#include <exception>
#include <string>
#include <vector>

#include "core/i18n.h"
#include "core/run_events.h"

namespace quillaby {

// Where the current search stands, for a gauge. Reported by the page loop.
struct Progress {
  enum class Phase {
    started,   // a search begins: nothing handled yet, total not known
    running,   // a page's total is known, or a photo has been handled
    finished,  // the search ended normally: show it complete
    stopped,   // the search ended at a stop request: show nothing
  };
  Phase phase = Phase::started;
  long long count = 0;  // photos handled so far in this search
  long long total = 0;  // photos the service says the search has (0: not known)
  long long page = 0;   // number of the result page being worked on (0: none yet)
  std::string name;     // the search's readable name
  // How much of the file being fetched has arrived (0 to 1): lets a gauge
  // move during one long transfer. Not counted in `count`.
  double part = 0.0;
  // The upload-date window the page belongs to, counted from 1 in the order
  // they are asked for, when a large list is walked in windows (0: not so).
  long long window = 0;

  bool operator==(const Progress&) const = default;
};

// The first of the four lines a caught error is told in.
inline constexpr const char* kErrorReportHeader = tr_noop("=== エラー内容 ===");

// An error as worker code reports it: counted by what it is, never by the
// text it is told in, so that a title or an album name that reads like a
// report is only a line, and a front end may tell a report its own way.
struct ErrorReport {
  enum class Kind {
    caught,  // an exception caught at a catch site (error_mes)
    line,    // an error one log line tells in full (error_line)
  };
  Kind kind = Kind::caught;
  std::string type;     // caught: the exception's type name ("unknown" for a non-std one)
  std::string message;  // caught: its message; line: the whole line
  int line = 0;         // caught: the source line of the catch site

  // The log lines that tell it: the header, "type:", "error:" and the line
  // number in the user's language for a caught error; the line itself for
  // the other kind.
  std::vector<std::string> lines() const;

  bool operator==(const ErrorReport&) const = default;
};

class Gui {
 public:
  virtual ~Gui() = default;

  // select 1: append `text` as a log line (and copy it to standard output);
  // select 2: empty the log; select 3: show `text` in the page field.
  // Queues the work for the GUI thread and returns at once; any thread.
  virtual void mes(const std::string& text, int select) = 0;

  // The mode selected in the window. Any thread; reads a copy of the
  // selection, never the controls.
  virtual Mode mode() const = 0;

  // The current search's progress. Any thread; like mes, queues the work
  // and returns at once. A front end without a gauge ignores it.
  virtual void progress(const Progress&) {}

  // Every error report comes here. The default logs report.lines() through
  // mes; a front end that counts errors counts them here. Any thread; never
  // throws.
  virtual void report(const ErrorReport& report) noexcept;

  // Reports a caught error (`line` is the source line of the catch site).
  // Never throws.
  void error_mes(std::exception_ptr e, int line) noexcept;

  // Reports an error that one log line tells in full (a body refused for
  // what it is). Any thread; never throws.
  void error_line(const std::string& text) noexcept;

  // The run's typed events (core/run_events.h), told beside the log lines,
  // which stay as they are. Any thread; they never throw and must stay
  // cheap: a window counts them and shows the sums on a timer of its own.
  // The defaults ignore them.
  virtual void request_event(const RequestEvent&) noexcept {}
  virtual void file_event(const FileEvent&) noexcept {}
  virtual void waiting(const WaitEvent&) noexcept {}
  virtual void activity(const Activity&) noexcept {}
  virtual void budget(const Budget&) noexcept {}
  // How the running request is ending, told by the step that knows (the
  // page loop, the answer's reader) before the request's done event; the
  // run's own bookkeeping takes it up, and a front end may ignore it.
  virtual void outcome(const RequestOutcome&) noexcept {}
  // Asks the user a question to be answered yes or no, and waits for the
  // answer: true only for yes. A front end that cannot ask says no. The
  // worker's thread.
  virtual bool confirm(const std::string& question);
};

// A Gui that hands everything on to `inner`: the base of the wrappers that
// change one part of what a window is told and keep the rest.
class ForwardingGui : public Gui {
 public:
  explicit ForwardingGui(Gui& inner) : inner_(inner) {}
  void mes(const std::string& text, int select) override { inner_.mes(text, select); }
  Mode mode() const override { return inner_.mode(); }
  void progress(const Progress& p) override { inner_.progress(p); }
  void report(const ErrorReport& r) noexcept override { inner_.report(r); }
  void request_event(const RequestEvent& e) noexcept override { inner_.request_event(e); }
  void file_event(const FileEvent& e) noexcept override { inner_.file_event(e); }
  void waiting(const WaitEvent& e) noexcept override { inner_.waiting(e); }
  void activity(const Activity& a) noexcept override { inner_.activity(a); }
  void budget(const Budget& b) noexcept override { inner_.budget(b); }
  void outcome(const RequestOutcome& o) noexcept override { inner_.outcome(o); }
  bool confirm(const std::string& question) override { return inner_.confirm(question); }

 protected:
  Gui& inner() const { return inner_; }

 private:
  Gui& inner_;
};

// "123 / 4,000": photos handled of the total, digits grouped by threes;
// "?" for a total not known yet.
std::string progress_counts(const Progress& p);

// How full a gauge of the search is, from 0 to 1: the photos handled and the
// part of the one being fetched, of the total; 1 once the search finished,
// 0 when the total is not known or the search was stopped.
double progress_fraction(const Progress& p);

// Name of the dynamic type of a caught exception, demangled ("unknown" for
// something that is not a std::exception).
std::string exception_type_name(std::exception_ptr e);
// The exception's message text ("" for something that is not a std::exception).
std::string exception_message(std::exception_ptr e);

}  // namespace quillaby

// Report the exception being handled, naming the line where it was caught.
// Use inside a catch block only.
#define QB_ERROR_MES(gui) (gui).error_mes(std::current_exception(), __LINE__)
