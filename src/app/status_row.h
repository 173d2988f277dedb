#pragma once
// The row below the log: the page being worked on, the rate, the time left,
// the hour's budget, who is signed in and the download folder. Plain labels
// rather than wx's status bar, which screen readers do not see under GTK.
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <functional>

namespace quillaby_app {

class StatusRow {
 public:
  // Builds the row at the end of `column`; a click on the folder calls
  // `open_folder`.
  void build(wxWindow* panel, wxSizer* column, const wxString& folder,
             std::function<void()> open_folder);

  // The page field, written only by the program.
  wxTextCtrl* page() const { return page_.get(); }

  // A run has begun: the time left is worked out afresh.
  void begin_run();
  // The run's rate so far, and the time left for `files_left` files still
  // to come (negative: not known).
  void show_rate(long long files, long long bytes, double seconds, long long files_left);
  // The run has ended: no rate, no time left.
  void clear_rate();
  void show_budget(long long used, long long limit);
  void show_who(const wxString& text);

 private:
  // A label's new text; the row is laid out again when a width changed, so
  // that its labels never overlap.
  void set(wxStaticText* label, const wxString& text);

  wxWeakRef<wxWindow> panel_;
  wxWeakRef<wxTextCtrl> page_;
  wxWeakRef<wxStaticText> rate_, time_left_, budget_, who_;
  wxWeakRef<wxHyperlinkCtrl> folder_;
  long long shown_left_seconds_ = -1;
};

}  // namespace quillaby_app
