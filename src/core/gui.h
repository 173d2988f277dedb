#pragma once
// The window as worker code sees it. The real window implements it on top of
// the toolkit's call-after; tests implement it with a recorder. Nothing in the
// core knows anything else about the window.
#include <exception>
#include <string>
#include <vector>

#include "core/i18n.h"

namespace quillaby {

enum class Mode { user = 0, search = 1, tag = 2, place = 3 };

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

  // Asks the user a question to be answered yes or no, and waits for the
  // answer: true only for yes. A front end that cannot ask says no. The
  // worker's thread.
  virtual bool confirm(const std::string& question);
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
