/*
 * Keeps one message and its buttons on a wxInfoBar. Call build first, since show and add_button do
 * nothing without a bar, and show before add_button, since show removes the earlier buttons.
 */
#include "app/info_bar.h"

#include "app/log_pane.h"

namespace quillaby_app {

wxInfoBar* InfoBar::build(wxWindow* parent) {
  auto* bar = new wxInfoBar(parent);
  bar_ = bar;
  return bar;
}

void InfoBar::show(const std::string& text, int flags) {
  if (!bar_) return;
  for (const auto& [id, action] : actions_) bar_->RemoveButton(id);
  actions_.clear();
  bar_->ShowMessage(to_wx(text), flags);
  shown_ = text;
}

void InfoBar::add_button(int id, const std::string& label, std::function<void()> action) {
  if (!bar_) return;
  bar_->AddButton(id, to_wx(label));
  bar_->Bind(
      wxEVT_BUTTON,
      [this, action](wxCommandEvent&) {
        // Closing comes first because the action may show a message of its own, which a later
        // dismissal would hide.
        dismiss();
        action();
      },
      id);
  actions_.emplace_back(id, std::move(action));
}

void InfoBar::dismiss() {
  if (bar_ && bar_->IsShown()) bar_->Dismiss();
  shown_.clear();
}

void InfoBar::dismiss_if(const std::string& text) {
  if (!shown_.empty() && shown_ == text) dismiss();
}

}  // namespace quillaby_app
