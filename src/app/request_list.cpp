/*
 * Shows the requests as a table and turns keys, double clicks and menu choices into calls to one
 * callback, which gets an action and a row id. The list changes no request itself: the owner acts
 * on the call and passes the full set of rows to show(). That turns each row into text cells,
 * writes those that differ from the rows shown last, and keeps the new rows in shown_. Selection,
 * keys and menu find ids through that copy, so it has to match the control's rows by position.
 */
#include "app/request_list.h"

#include <wx/menu.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/accessible.h"
#include "app/log_pane.h"
#include "core/i18n.h"

using quillaby::tr;

namespace quillaby_app {

namespace {

// Digits grouped by threes, as the counts elsewhere in the window.
std::string grouped(long long n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
    // before its second digit (6 left) and its fifth (3 left), giving 1,234,567.
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string state_text(const RequestRow& row) {
  switch (row.state) {
    case RequestRow::State::queued:
      return tr("待ち {1}", row.position);
    case RequestRow::State::running:
      return tr("実行中");
    case RequestRow::State::done:
      return tr("完了");
    case RequestRow::State::stopped:
      return tr("停止");
    case RequestRow::State::failed:
      return tr("失敗");
  }
  return {};
}

// A finished request is at 100 even when its total is unknown; any other without a total stays at
// 0. `part` counts as a fraction of one item: 3 handled, part 0.5 and total 8 give 0.4375, so 43.
// Rounding down keeps 199 of 200 at 99.
int percent_of(const RequestRow& row) {
  if (row.state == RequestRow::State::done) return 100;
  if (row.total <= 0) return 0;
  const double f = (static_cast<double>(row.handled) + std::clamp(row.part, 0.0, 1.0)) /
                   static_cast<double>(row.total);
  return static_cast<int>(std::floor(std::clamp(f, 0.0, 1.0) * 100.0));
}

// These are indexes into the cells of row_cells() and into the control's columns, so this order,
// the one there and the order of the constructor's append calls must change together.
enum Column { state, name, kind, bar, counts, page, saved, present, failed, folder, now };

}  // namespace

// Everything is text, the percentage too, so that show() can compare old and new cells alike.
// Counts stay empty while a request is queued; an unknown total gives "12 / ?". A wait in progress
// takes the place of the `now` text.
std::vector<std::string> row_cells(const RequestRow& row) {
  const std::string of = row.total > 0 ? grouped(row.total) : "?";
  const bool counted = row.state != RequestRow::State::queued;
  return {state_text(row),
          row.name,
          row.kind,
          std::to_string(percent_of(row)),
          counted ? grouped(row.handled) + " / " + of : "",
          row.page,
          counted ? grouped(row.saved) : "",
          counted ? grouped(row.present) : "",
          counted ? grouped(row.failed) : "",
          row.folder,
          row.wait_left > 0 ? tr("{1} 秒待っています", row.wait_left) : row.now};
}

RequestList::RequestList(wxWindow* parent, std::function<void(Ask, long long)> asked)
    : wxDataViewListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                         wxDV_SINGLE | wxDV_ROW_LINES),
      asked_(std::move(asked)) {
  // Titles arrive marked by tr_noop but untranslated; the lookup happens here, once, when the
  // column is made.
  const auto text_column = [&](const char* title, int width) {
    AppendTextColumn(to_wx(tr(title)), wxDATAVIEW_CELL_INERT, FromDIP(width), wxALIGN_NOT,
                     wxDATAVIEW_COL_RESIZABLE);
  };
  text_column(quillaby::tr_noop("状態"), 70);
  text_column(quillaby::tr_noop("名前"), 160);
  text_column(quillaby::tr_noop("種類"), 70);
  AppendProgressColumn(to_wx(tr("進み")), wxDATAVIEW_CELL_INERT, FromDIP(90));
  text_column(quillaby::tr_noop("件数"), 90);
  text_column(quillaby::tr_noop("ページ"), 60);
  text_column(quillaby::tr_noop("保存済み"), 60);
  text_column(quillaby::tr_noop("既存"), 80);
  text_column(quillaby::tr_noop("失敗"), 50);
  text_column(quillaby::tr_noop("置き場所"), 160);
  text_column(quillaby::tr_noop("いま"), 160);
  set_accessible_name(this, to_wx(tr("依頼")));
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) { on_key(e); });
  // The tree view under the control takes the keys.
  if (wxWindow* main = GetMainWindow(); main != nullptr && main != this)
    main->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) { on_key(e); });
  Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [this](wxDataViewEvent& e) { on_menu(e); });
  Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent&) {
    if (const long long id = selected_id(); id != 0) asked_(Ask::open, id);
  });
}

void RequestList::show(const std::vector<RequestRow>& rows) {
  // Read before anything changes, since the id is looked up in the old shown_.
  const long long selected = selected_id();
  while (GetItemCount() > static_cast<int>(rows.size())) DeleteItem(GetItemCount() - 1);
  // Rows are matched by position, not by id: when one is removed from the middle, those below it
  // are rewritten one place up and the surplus row at the end is gone already.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<std::string> cells = row_cells(rows[r]);
    // Without an earlier row at this position there is nothing to compare with, so every cell is
    // written.
    const bool fresh = r >= shown_.size() || static_cast<int>(r) >= GetItemCount();
    const std::vector<std::string> before =
        fresh ? std::vector<std::string>{} : row_cells(shown_[r]);
    if (static_cast<int>(r) >= GetItemCount()) {
      wxVector<wxVariant> values;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c == Column::bar) {
          // The progress column holds a number, so the text is turned back into one.
          values.push_back(wxVariant(static_cast<long>(std::stoi(cells[c]))));
        } else {
          values.push_back(wxVariant(to_wx(cells[c])));
        }
      }
      AppendItem(values);
      continue;
    }
    bool changed = false;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (!fresh && before[c] == cells[c]) continue;
      changed = true;
      if (c == Column::bar) {
        SetValue(wxVariant(static_cast<long>(std::stoi(cells[c]))), static_cast<unsigned>(r),
                 static_cast<unsigned>(c));
      } else {
        SetTextValue(to_wx(cells[c]), static_cast<unsigned>(r), static_cast<unsigned>(c));
      }
    }
    if (changed) tell_row_changed(this, static_cast<unsigned>(r));
  }
  // Must come before select_id(), which searches shown_. The selection thus follows its request to
  // a new position; if the id is gone, select_id() does nothing.
  shown_ = rows;
  if (selected != 0) select_id(selected);
}

// 0 stands for no selection, also for a row that shown_ does not hold.
long long RequestList::selected_id() const {
  const int row = GetSelectedRow();
  if (row == wxNOT_FOUND || row >= static_cast<int>(shown_.size())) return 0;
  return shown_[static_cast<std::size_t>(row)].id;
}

void RequestList::select_id(long long id) {
  for (std::size_t r = 0; r < shown_.size(); ++r) {
    if (shown_[r].id == id) {
      // Selecting again is skipped when the row is already the selected one.
      if (GetSelectedRow() != static_cast<int>(r)) SelectRow(static_cast<unsigned>(r));
      return;
    }
  }
}

void RequestList::on_key(wxKeyEvent& event) {
  const long long id = selected_id();
  const int key = event.GetKeyCode();
  // Modifiers are compared exactly, so Ctrl+Delete, for one, is not taken as a removal.
  if (id != 0 && key == WXK_DELETE && event.GetModifiers() == wxMOD_NONE) {
    asked_(Ask::remove, id);
  } else if (id != 0 && key == WXK_UP && event.GetModifiers() == wxMOD_ALT) {
    asked_(Ask::up, id);
  } else if (id != 0 && key == WXK_DOWN && event.GetModifiers() == wxMOD_ALT) {
    asked_(Ask::down, id);
  } else if (id != 0 && ((key == WXK_MENU && event.GetModifiers() == wxMOD_NONE) ||
                         (key == WXK_F10 && event.GetModifiers() == wxMOD_SHIFT))) {
    // The row's menu from the keyboard too: the list gives no such event of
    // its own.
    show_menu();
  } else {
    // Passes on keys not used here, such as plain arrows, so that the control can still move the
    // selection.
    event.Skip();
  }
}

void RequestList::on_menu(wxDataViewEvent&) { show_menu(); }

void RequestList::show_menu() {
  const long long id = selected_id();
  if (id == 0) return;
  wxMenu menu;
  const std::pair<Ask, const char*> items[] = {
      {Ask::open, quillaby::tr_noop("フォルダーを開く")},
      {Ask::again, quillaby::tr_noop("もう一度実行")},
      {Ask::problems, quillaby::tr_noop("問題を表示")},
      {Ask::remove, quillaby::tr_noop("取り除く")},
  };
  for (const auto& [ask, label] : items) {
    wxMenuItem* item = menu.Append(wxID_ANY, to_wx(tr(label)));
    // The id is captured by value, so the choice applies to the row selected when the menu opened,
    // even if the rows change meanwhile.
    menu.Bind(
        wxEVT_MENU, [this, ask = ask, id](wxCommandEvent&) { asked_(ask, id); }, item->GetId());
  }
  PopupMenu(&menu);
}

}  // namespace quillaby_app
