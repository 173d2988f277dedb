#pragma once
// The bar above the list for states that need the user: one message at a
// time, with the buttons that act on it. A message replaces the last one
// and its buttons; a button closes the bar, then acts.
#include <wx/infobar.h>
#include <wx/weakref.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillaby_app {

class InfoBar {
 public:
  // Makes the bar, hidden, as a child of `parent`.
  wxInfoBar* build(wxWindow* parent);

  void show(const std::string& text, int flags);
  void add_button(int id, const std::string& label, std::function<void()> action);
  // Hides the bar if it is shown.
  void dismiss();
  // Hides the bar if it still shows `text`, and not another message since.
  void dismiss_if(const std::string& text);

 private:
  wxWeakRef<wxInfoBar> bar_;
  std::string shown_;  // the message shown; "" when none
  // What the buttons of the message shown do, by their ids.
  std::vector<std::pair<int, std::function<void()>>> actions_;
};

}  // namespace quillaby_app
