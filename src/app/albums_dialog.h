#pragma once
// "Choose albums…": the signed-in account's albums in a list (title, photos,
// videos, last update), each with a check box; OK gives the albums checked,
// in the list's order, for the window to queue.
#include <wx/dataview.h>
#include <wx/dialog.h>

#include <string>
#include <vector>

// One album as the list shows it.
struct AlbumRow {
  std::string id;
  std::string title;
  long long photos = 0;
  long long videos = 0;
  long long updated = 0;  // Unix seconds; 0: not known
};

class AlbumsDialog : public wxDialog {
 public:
  AlbumsDialog(wxWindow* parent, std::vector<AlbumRow> albums);

  // The albums checked now, in the list's order.
  std::vector<AlbumRow> chosen() const;

 private:
  std::vector<AlbumRow> albums_;
  wxDataViewListCtrl* list_;
};

// Opens the dialog over `parent` and gives the albums chosen: none when it
// was cancelled or none was checked.
std::vector<AlbumRow> choose_albums(wxWindow* parent, const std::vector<AlbumRow>& albums);

// The album's address on the site, as the intake takes it to queue the
// album as a request of its own: user is the account's id or name.
std::string album_request_text(const std::string& user, const AlbumRow& album);
