/*
 * Shows the albums as rows with check boxes in a modal dialog and hands back the ones ticked. The
 * rows are added in the order of the dialog's own album vector and their columns are not made
 * sortable, so a row number doubles as an index into that vector. The ticks live only in the list
 * control, so they are read while the dialog object still exists.
 */
#include "app/albums_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "app/accessible.h"
#include "core/clock_text.h"
#include "core/i18n.h"

using quillaby::tr;

namespace {

wxString from_utf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// The values are column positions, so this order must match the order in which the constructor
// appends the columns.
enum Column { kChosen, kTitle, kPhotos, kVideos, kUpdated };

// The day of the last update, in the reader's own time zone.
wxString day_of(long long unix_seconds) {
  // Zero or a negative time gives a blank cell rather than a date around 1970.
  if (unix_seconds <= 0) return wxString();
  const auto text = quillaby::local_text(unix_seconds, "%Y-%m-%d");
  return text ? wxString::FromUTF8(*text) : wxString();
}

}  // namespace

AlbumsDialog::AlbumsDialog(wxWindow* parent, std::vector<AlbumRow> albums)
    : wxDialog(parent, wxID_ANY, from_utf8(tr("アルバムを選ぶ")), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      albums_(std::move(albums)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  list_ = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(560, 320)),
                                 wxDV_ROW_LINES | wxDV_VERT_RULES);
  list_->SetName("albums");
  // The list is what the dialog's title names.
  quillaby_app::set_accessible_name(list_, GetTitle());
  list_->AppendToggleColumn(from_utf8(tr("選ぶ")), wxDATAVIEW_CELL_ACTIVATABLE);
  list_->AppendTextColumn(from_utf8(tr("題名")), wxDATAVIEW_CELL_INERT, FromDIP(260));
  list_->AppendTextColumn(from_utf8(tr("写真の数")), wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE,
                          wxALIGN_RIGHT);
  list_->AppendTextColumn(from_utf8(tr("動画の数")), wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE,
                          wxALIGN_RIGHT);
  list_->AppendTextColumn(from_utf8(tr("更新日")), wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE);
  for (const AlbumRow& a : albums_) {
    // Each row needs one value per column, in column order and of the column's type: a bool for
    // the check box, strings for the text columns. The counts are therefore formatted as text
    // here.
    wxVector<wxVariant> row;
    row.push_back(wxVariant(false));
    row.push_back(wxVariant(from_utf8(a.title)));
    row.push_back(wxVariant(wxString::Format("%lld", a.photos)));
    row.push_back(wxVariant(wxString::Format("%lld", a.videos)));
    row.push_back(wxVariant(day_of(a.updated)));
    list_->AppendItem(row);
  }
  top->Add(list_, 1, wxEXPAND | wxALL, 10);
  auto* buttons = new wxStdDialogButtonSizer;
  buttons->AddButton(new wxButton(this, wxID_OK, from_utf8(tr("キューに入れる"))));
  buttons->AddButton(new wxButton(this, wxID_CANCEL, from_utf8(tr("キャンセル"))));
  buttons->Realize();
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(top);
}

std::vector<AlbumRow> AlbumsDialog::chosen() const {
  std::vector<AlbumRow> out;
  // Ticking rows 0 and 2 of three returns albums_[0] and albums_[2], with their ids, which the
  // list never shows.
  for (unsigned row = 0; row < static_cast<unsigned>(albums_.size()); ++row)
    if (list_->GetToggleValue(row, kChosen)) out.push_back(albums_[row]);
  return out;
}

std::vector<AlbumRow> choose_albums(wxWindow* parent, const std::vector<AlbumRow>& albums) {
  AlbumsDialog dialog(parent, albums);
  if (dialog.ShowModal() != wxID_OK) return {};
  return dialog.chosen();
}

std::string album_request_text(const std::string& user, const AlbumRow& album) {
  return "https://www.flickr.com/photos/" + user + "/albums/" + album.id;
}
