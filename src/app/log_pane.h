#pragma once
// The log pane: the lines as the run logs them, never wrapped (an address
// broken with an inserted hyphen reads as another address), capped at
// kMaxLines in the window (the whole log goes to the log file), with a
// "problems only" filter and Save log….
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace quillaby_app {

struct LogLine {
  std::string text;  // UTF-8, without its line break
  bool problem = false;
};

class LogPane : public wxPanel {
 public:
  static constexpr std::size_t kMaxLines = 20000;

  explicit LogPane(wxWindow* parent);

  // Shows the lines, in one append to the control; the oldest go once more
  // than kMaxLines are held.
  void append(const std::vector<LogLine>& lines);
  void clear();

  // What the control shows now, as UTF-8, one line each.
  std::size_t held() const { return lines_.size(); }
  bool problems_only() const;
  void set_problems_only(bool on);
  wxTextCtrl* text() const { return text_; }

 private:
  void show_all_again();
  void save();

  struct Held {
    wxString text;  // with its line break
    bool problem;
  };
  std::deque<Held> lines_;
  wxTextCtrl* text_ = nullptr;
  wxCheckBox* problems_ = nullptr;
};

// Our texts are UTF-8; bytes that are not (a broken file name from the web)
// show as octal escapes rather than emptying the whole line.
wxString to_wx(const std::string& utf8);

}  // namespace quillaby_app
