#include "app/status_row.h"

#include <wx/filename.h>
#include <wx/wrapsizer.h>

#include <cstdio>
#include <utility>

#include "app/accessible.h"
#include "app/log_pane.h"
#include "core/i18n.h"
#include "core/text.h"

namespace quillaby_app {

using quillaby::tr;

void StatusRow::build(wxWindow* panel, wxSizer* column, const wxString& folder,
                      std::function<void()> open_folder) {
  panel_ = panel;
  const int gap = panel->FromDIP(6);
  auto* row = new wxWrapSizer(wxHORIZONTAL);
  const auto label = [&] {
    auto* l = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    row->Add(l, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap * 3);
    return l;
  };
  // The page being worked on, written only by the program: in the status
  // row, so that the mode row stays one line on a narrow window.
  const wxString page_label = to_wx(tr("ページ:"));
  auto* page_row = new wxBoxSizer(wxHORIZONTAL);
  page_row->Add(new wxStaticText(panel, wxID_ANY, page_label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                gap);
  page_ = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition,
                         wxSize(panel->FromDIP(70), -1), wxTE_READONLY);
  set_accessible_name(page_.get(), page_label);
  page_row->Add(page_.get(), 0, wxALIGN_CENTER_VERTICAL);
  row->Add(page_row, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap * 3);
  rate_ = label();
  time_left_ = label();
  budget_ = label();
  who_ = label();
  folder_ = new wxHyperlinkCtrl(panel, wxID_ANY, folder, wxFileName::DirName(folder).GetFullPath(),
                                wxDefaultPosition, wxDefaultSize, wxHL_ALIGN_LEFT);
  folder_->Bind(wxEVT_HYPERLINK, [open = std::move(open_folder)](wxHyperlinkEvent&) { open(); });
  row->Add(folder_.get(), 0, wxALIGN_CENTER_VERTICAL);
  column->Add(row, 0, wxEXPAND | wxALL, gap);
}

void StatusRow::set(wxStaticText* label, const wxString& text) {
  if (label == nullptr || label->GetLabel() == text) return;
  label->SetLabel(text);
  if (panel_) panel_->Layout();
}

void StatusRow::begin_run() { shown_left_seconds_ = -1; }

void StatusRow::show_rate(long long files, long long bytes, double seconds, long long files_left) {
  if (seconds < 1.0) return;
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(files) / seconds);
  char megabytes[64];
  std::snprintf(megabytes, sizeof megabytes, "%.2f", static_cast<double>(bytes) / 1e6 / seconds);
  set(rate_.get(), to_wx(tr("{1} ファイル/秒, {2} MB/秒", rate, megabytes)));
  // Time left: from the files still to come at the rate so far; shown once
  // a few files have gone, and never moved up by less than a minute, so
  // that it does not flicker upwards.
  long long left = -1;
  const double per_second = static_cast<double>(files) / seconds;
  if (files_left >= 0 && files >= 5 && per_second > 0)
    left = static_cast<long long>(static_cast<double>(files_left) / per_second);
  if (left >= 0 &&
      (shown_left_seconds_ < 0 || left < shown_left_seconds_ || left >= shown_left_seconds_ + 60)) {
    shown_left_seconds_ = left;
  }
  if (time_left_) {
    set(time_left_.get(),
        shown_left_seconds_ < 0
            ? wxString()
            : to_wx(tr("残り {1} 分 {2} 秒", shown_left_seconds_ / 60, shown_left_seconds_ % 60)));
  }
}

void StatusRow::clear_rate() {
  set(rate_.get(), wxEmptyString);
  set(time_left_.get(), wxEmptyString);
}

void StatusRow::show_budget(long long used, long long limit) {
  // Digits grouped as everywhere else in the window: "API 212 / 3,600".
  set(budget_.get(), to_wx(tr("API {1} / {2} この 1 時間", quillaby::grouped_digits(used),
                              quillaby::grouped_digits(limit))));
}

void StatusRow::show_who(const wxString& text) { set(who_.get(), text); }

}  // namespace quillaby_app
