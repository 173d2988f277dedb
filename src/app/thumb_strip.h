#pragma once
// The strip beside the list and the log: the last saved image's file name
// and title, above small pictures of the images saved most recently, newest
// first. The pictures are decoded off the GUI thread, from the files on
// disk, at most four a second (run/recent_images.h); the window places the
// strip and hands it each saved image.
#include <wx/bitmap.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/run_events.h"
#include "run/recent_images.h"

namespace quillaby_app {

class ThumbStrip : public wxPanel {
 public:
  explicit ThumbStrip(wxWindow* parent);

  // GUI thread. A file's turn ended: a saved image's name and title show at
  // once; its picture once decoded, and only while the strip is shown.
  void offer(const quillaby::FileEvent& e);
  // GUI thread, a few times a second: the pictures decoded meanwhile.
  void tick();
  // Shows or hides the strip; once shown again, the last image offered
  // meanwhile is decoded.
  void show_strip(bool on);

 private:
  void show_slots();
  // The pictures the strip's height has room for, none cut off.
  std::size_t fitting() const;

  quillaby::RecentImages images_;
  wxStaticText* heading_ = nullptr;
  wxStaticText* name_ = nullptr;
  wxStaticText* title_ = nullptr;
  std::vector<wxStaticBitmap*> slots_;
  std::vector<wxString> slot_names_;  // the picture each slot holds
  struct Picture {
    wxBitmap bitmap;
    wxString name;
  };
  std::deque<Picture> pictures_;  // newest first
  // The last image offered while hidden, decoded when shown.
  std::optional<quillaby::FileEvent> unseen_;
};

}  // namespace quillaby_app
