/*
 * Shows the name and title of the image saved last above a column of recent pictures. offer()
 * updates the labels and passes the event on for decoding, or holds it while the strip is hidden;
 * tick() collects what has been decoded into a list with the newest at the front. show_slots()
 * then maps that list onto a fixed set of bitmap controls, showing as many as the height allows,
 * and runs again whenever the height, the title's visibility or the list changes.
 */
#include "app/thumb_strip.h"

#include <wx/image.h>
#include <wx/sizer.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/accessible.h"
#include "app/log_pane.h"
#include "core/i18n.h"

namespace quillaby_app {

namespace {

// The pictures' longest side, and how many the strip keeps.
constexpr int kSide = 112;
// Limits both the bitmap controls created and the pictures held in memory.
constexpr std::size_t kSlots = 6;

wxString file_name(const std::string& path) {
  return to_wx(std::filesystem::path(path).filename().string());
}

}  // namespace

ThumbStrip::ThumbStrip(wxWindow* parent) : wxPanel(parent, wxID_ANY), images_(FromDIP(kSide)) {
  const int gap = FromDIP(4);
  const int width = FromDIP(kSide) + 2 * gap;
  auto* column = new wxBoxSizer(wxVERTICAL);
  const wxString heading_text = to_wx(quillaby::tr("最近保存した画像"));
  auto* heading = new wxStaticText(this, wxID_ANY, heading_text);
  heading_ = heading;
  heading->SetFont(heading->GetFont().Bold());
  set_accessible_name(this, heading_text);
  // Long names end in "…" rather than widening the strip; a screen reader
  // still reads them whole.
  const auto label = [&](const wxString& text) {
    auto* l = new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxSize(width, -1),
                               wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    return l;
  };
  name_ = label(to_wx(quillaby::tr("保存した画像はまだありません。")));
  title_ = label(wxEmptyString);
  // Hidden while empty, so that it takes no height from the pictures; fitting() counts it only
  // when shown.
  title_->Hide();
  column->Add(heading, 0, wxBOTTOM, gap);
  column->Add(name_, 0, wxEXPAND);
  column->Add(title_, 0, wxEXPAND | wxBOTTOM, gap);
  for (std::size_t k = 0; k < kSlots; ++k) {
    auto* slot = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition,
                                    wxSize(FromDIP(kSide), FromDIP(kSide)));
    slot->Hide();
    slots_.push_back(slot);
    slot_names_.emplace_back();
    column->Add(slot, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, gap);
  }
  SetMinSize(wxSize(width, -1));
  SetSizer(column);
  // As many pictures as the height has room for, never one cut off.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    // The event is skipped on so that wxWidgets still does its own layout for the new size.
    show_slots();
    e.Skip();
  });
}

// Divides the height left below the labels by a picture and its gap. At 100% scaling one takes 112
// + 4 = 116 pixels, so 400 pixels of room give 3 pictures.
std::size_t ThumbStrip::fitting() const {
  const int gap = FromDIP(4);
  int used = heading_->GetBestSize().y + gap + name_->GetBestSize().y + gap;
  if (title_->IsShown()) used += title_->GetBestSize().y;
  const int each = FromDIP(kSide) + gap;
  // Without the floor at 0, a very low strip would give a negative quotient, which becomes huge as
  // a size_t and would show every slot.
  const int room = std::max(0, GetClientSize().y - used);
  return std::min<std::size_t>(kSlots, static_cast<std::size_t>(room / each));
}

void ThumbStrip::offer(const quillaby::FileEvent& e) {
  if (!quillaby::is_saved_image(e)) return;
  name_->SetLabel(file_name(e.path));
  const wxString title = to_wx(e.title);
  if (title_->GetLabel() != title) title_->SetLabel(title);
  // True when the title's visibility is wrong: shown with no text, or hidden with some. Switching
  // it changes the room for pictures, so the slots are worked out again.
  if (title_->IsShown() == title.empty()) {
    title_->Show(!title.empty());
    Layout();
    show_slots();
  }
  if (IsShown()) {
    images_.offer(e);
    unseen_.reset();
  } else {
    // Overwrites an earlier one, so at most one image waits however many are saved while the strip
    // is hidden.
    unseen_ = e;
  }
}

void ThumbStrip::tick() {
  bool changed = false;
  for (quillaby::RecentImage& decoded : images_.take()) {
    const quillaby::site::SmallImage& small = decoded.image;
    if (small.width <= 0 || small.height <= 0) continue;  // shown by its name alone
    wxImage image(small.width, small.height, false);
    // A wxImage holds three bytes a pixel, so the source may have at most width x height x 3: for
    // 112 x 75 that is 25200 bytes.
    std::memcpy(image.GetData(), small.rgb.data(), small.rgb.size());
    // Each picture goes in front of the one before, so the last one taken ends up in the top slot.
    pictures_.push_front({wxBitmap(image), file_name(decoded.path)});
    if (pictures_.size() > kSlots) pictures_.pop_back();
    changed = true;
  }
  if (changed) show_slots();
}

void ThumbStrip::show_strip(bool on) {
  if (IsShown() == on) return;
  Show(on);
  if (on && unseen_) {
    images_.offer(*unseen_);
    unseen_.reset();
  }
}

void ThumbStrip::show_slots() {
  const std::size_t room = fitting();
  bool relayout = false;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    wxStaticBitmap* slot = slots_[k];
    // Slot k stands for the k-th newest picture; it needs both room in the strip and a picture to
    // show.
    const bool shown = k < room && k < pictures_.size();
    if (shown && slot_names_[k] != pictures_[k].name) {
      slot->SetBitmap(pictures_[k].bitmap);
      set_accessible_name(slot, pictures_[k].name);
      slot_names_[k] = pictures_[k].name;
    }
    if (slot->IsShown() != shown) {
      slot->Show(shown);
      relayout = true;
    }
  }
  // Slots have a fixed size, so a new bitmap alone needs no layout; only a slot appearing or going
  // does.
  if (relayout) Layout();
}

}  // namespace quillaby_app
