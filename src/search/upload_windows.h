#pragma once
// The walk over upload-date windows: a list that holds more results than one
// query reaches is cut into windows of upload dates, each under the cap.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "core/gui.h"
#include "core/i18n.h"
#include "search/request.h"

namespace quillaby {

// The service reaches at most this many results of one query: later pages
// repeat earlier ones while the total still counts them all.
inline constexpr long long kResultCap = 4000;
// A page with fewer photos ends the list.
inline constexpr long long kShortPage = 20;

inline constexpr const char* kRepeatEnd =
    tr_noop("同じ写真の繰り返しなので、この検索を終わります。");

// A photo's member `name` as Unix seconds (a number, or digits as text),
// when it carries a readable one.
std::optional<long long> unix_seconds(const nlohmann::json& photo, const char* name);
// Its upload date, "dateupload".
std::optional<long long> upload_date(const nlohmann::json& photo);

// What one answered page tells the walk.
struct PageSeen {
  bool stopped = false;   // Stop was found asked
  bool readable = false;  // its photo array was read
  long long total = 0;
  long long listed = 0;  // photos on the page
  long long fresh = 0;   // of them, photos no earlier page of the search listed
  // The upload dates on the page, of the photos that carry them.
  std::vector<long long> dates;
};

// How a walk over windows ended: all walked, ended early (an unreadable page,
// a second that only repeats), or stopped.
enum class Walked { on, ended, stopped };

// An upload-date window a walk completed, and the results it held.
struct DoneWindow {
  UploadWindow range;
  long long found = 0;
};

// What a walk over windows knows of other runs of the same list: the
// earliest upload date it needs (a re-run asks only for what came since the
// last), the windows an earlier, unfinished walk completed (never asked for
// again), and where to note each window it completes itself. A window
// during which an error was reported (a file that failed) is not complete:
// the next run walks it again.
struct WindowLedger {
  long long since = kFirstUploadDay;
  std::vector<DoneWindow> done;
  std::function<void(const DoneWindow&)> completed;
  // The errors reported so far.
  std::function<long long()> faults;
};

// Walks the windows of one list. `page` asks for (and handles) page `number`
// of the results uploaded within a window.
class UploadWindows {
 public:
  using WindowPage = std::function<PageSeen(long long number, const UploadWindow& window)>;

  UploadWindows(UploadOrder order, WindowPage page, Gui& gui, WindowLedger ledger = {})
      : order_(order), page_(std::move(page)), gui_(gui), ledger_(std::move(ledger)) {}

  // Walks every window of the list whose first page (asked for without a
  // window) is `first`. Windows are walked from the end the sort starts at:
  // oldest first for an ascending upload sort, newest first for every other.
  Walked walk(const PageSeen& first);
  // Walks each of `windows` whole, whatever the list holds around them.
  Walked walk_each(const std::vector<UploadWindow>& windows);

 private:
  // A range of upload dates still to walk, the results it holds, and the
  // results a second where the walk over it begins.
  struct Remainder {
    UploadWindow range;
    long long total = 0;
    double density = 0;
  };

  Walked walk_range(UploadWindow rest, long long total, double density);
  Walked walk_window(const UploadWindow& window, long long& total);
  Remainder after_first_page(const UploadWindow& range, const PageSeen& first_page) const;
  const DoneWindow* done_at(long long second) const;

  UploadOrder order_;
  WindowPage page_;
  Gui& gui_;
  WindowLedger ledger_;
};

}  // namespace quillaby
