#include "app/log_pane.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <algorithm>
#include <exception>

#include "app/accessible.h"
#include "core/files.h"
#include "core/i18n.h"

using quillaby::tr;

namespace quillaby_app {

wxString to_wx(const std::string& utf8) {
  wxString s = wxString::FromUTF8(utf8.data(), utf8.size());
  if (s.empty() && !utf8.empty()) {
    s = wxString(utf8.data(), wxMBConvUTF8(wxMBConvUTF8::MAP_INVALID_UTF8_TO_OCTAL), utf8.size());
  }
  return s;
}

LogPane::LogPane(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  // The filter and Save log… beside the text, so that the text keeps the
  // pane's whole height on a short window.
  auto* column = new wxBoxSizer(wxHORIZONTAL);
  auto* tools = new wxBoxSizer(wxVERTICAL);
  problems_ = new wxCheckBox(this, wxID_ANY, to_wx(tr("問題だけ")));
  problems_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { show_all_again(); });
  auto* save_button = new wxButton(this, wxID_ANY, to_wx(tr("ログを保存…")));
  save_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { save(); });
  tools->Add(problems_, 0, wxBOTTOM, FromDIP(4));
  tools->Add(save_button, 0, wxEXPAND);
  // Written only by the program; never wrapped.
  text_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                         wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
  set_accessible_name(text_, to_wx(tr("ログ")));
  text_->SetMinSize(wxSize(-1, FromDIP(40)));
  column->Add(text_, 1, wxEXPAND | wxRIGHT, FromDIP(6));
  column->Add(tools, 0, wxTOP, FromDIP(2));
  SetSizer(column);
}

bool LogPane::problems_only() const { return problems_->GetValue(); }

void LogPane::set_problems_only(bool on) {
  problems_->SetValue(on);
  show_all_again();
}

void LogPane::append(const std::vector<LogLine>& lines) {
  if (lines.empty()) return;
  const bool only_problems = problems_only();
  wxString shown;
  for (const LogLine& line : lines) {
    Held held{to_wx(line.text) + '\n', line.problem};
    if (!only_problems || held.problem) shown += held.text;
    lines_.push_back(std::move(held));
  }
  if (lines.size() >= kMaxLines) {
    // A batch that fills the control alone: what shows is the held tail.
    while (lines_.size() > kMaxLines) lines_.pop_front();
    show_all_again();
    return;
  }
  // The oldest lines go from the control as from the list; counting what
  // they span is cheap beside a relayout of all that remains.
  long drop = 0;
  while (lines_.size() > kMaxLines) {
    if (!only_problems || lines_.front().problem)
      drop += static_cast<long>(lines_.front().text.length());
    lines_.pop_front();
  }
  if (drop > 0) text_->Remove(0, std::min(drop, text_->GetLastPosition()));
  if (!shown.empty()) text_->AppendText(shown);
}

void LogPane::clear() {
  lines_.clear();
  text_->Clear();
}

void LogPane::show_all_again() {
  const bool only_problems = problems_only();
  wxString shown;
  for (const Held& line : lines_) {
    if (!only_problems || line.problem) shown += line.text;
  }
  text_->ChangeValue(shown);
  text_->SetInsertionPointEnd();
  text_->ShowPosition(text_->GetLastPosition());
}

void LogPane::save() {
  try {
    wxFileDialog dialog(this, to_wx(tr("ログを保存")), wxEmptyString, "quillaby.log",
                        wxFileSelectorDefaultWildcardStr, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    wxString all;
    for (const Held& line : lines_) all += line.text;
    const wxScopedCharBuffer bytes = all.utf8_str();
    quillaby::replace_file(dialog.GetPath().utf8_string(), {bytes.data(), bytes.length()}, 0600);
  } catch (const std::exception& e) {
    wxMessageBox(to_wx(e.what()), to_wx(tr("ログを保存")), wxOK | wxICON_ERROR, this);
  }
}

}  // namespace quillaby_app
