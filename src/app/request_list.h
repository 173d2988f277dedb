#pragma once
// The request list: one row per request of the session, running, queued and
// finished, with its counts. The window keeps the rows; this control only
// shows them and reports what the user asks of a row.
#include <wx/dataview.h>

#include <functional>
#include <string>
#include <vector>

namespace quillaby_app {

struct RequestRow {
  enum class State { queued, running, done, stopped, failed };
  long long id = 0;
  State state = State::queued;
  int position = 0;  // place in the queue (1 = next), queued rows only
  std::string text;  // as typed, pasted or dropped
  std::string name;  // readable name
  std::string kind;  // User, Search, Tag, ...
  long long handled = 0;
  long long total = 0;  // 0: not known yet
  double part = 0.0;    // of the file being fetched
  std::string page;     // "3", "window 3 of 12, page 2"
  long long saved = 0, present = 0, failed = 0;
  std::string folder;       // absolute
  std::string now;          // what it is doing: "Listing page 3…"
  long long wait_left = 0;  // seconds it still waits, shown instead of `now`
  int mode = 0;             // the mode it was made with (a quillaby::Mode value)

  bool operator==(const RequestRow&) const = default;
};

class RequestList : public wxDataViewListCtrl {
 public:
  enum class Ask { remove, up, down, open, again, problems };

  RequestList(wxWindow* parent, std::function<void(Ask, long long id)> asked);

  // Shows `rows` in order, changing only the cells that differ.
  void show(const std::vector<RequestRow>& rows);

  // The id of the selected row, or 0.
  long long selected_id() const;
  void select_id(long long id);

 private:
  void on_key(wxKeyEvent& event);
  void on_menu(wxDataViewEvent& event);
  // The selected row's actions, as a menu at the pointer.
  void show_menu();
  std::vector<RequestRow> shown_;
  std::function<void(Ask, long long)> asked_;
};

// The cells' texts, as the list shows them (state column first).
std::vector<std::string> row_cells(const RequestRow& row);

}  // namespace quillaby_app
