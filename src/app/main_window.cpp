#include "app/main_window.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/wupdlock.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "account/session.h"
#include "account/token_store.h"
#include "app/sign_in_dialog.h"
#include "core/settings.h"
#include "core/version.h"
#include "run/intake.h"

namespace {

// Our texts are UTF-8; a narrow string handed to wx directly would go through
// the C locale and lose every Japanese character. Bytes that are not UTF-8
// (a broken file name from the web, say) are shown as octal escapes rather
// than emptying the whole line.
wxString to_wx(const std::string& utf8) {
  wxString s = wxString::FromUTF8(utf8.data(), utf8.size());
  if (s.empty() && !utf8.empty()) {
    s = wxString(utf8.data(), wxMBConvUTF8(wxMBConvUTF8::MAP_INVALID_UTF8_TO_OCTAL), utf8.size());
  }
  return s;
}

// The gauge's steps: fine enough for a smooth bar, whatever the total.
constexpr int kGaugeRange = 100000;

void write_stdout(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A mode button. The boxes are narrow for their labels, and GTK's themes put
// wide margins around the indicator; trimming them leaves the label room for a
// legible font (see fit_labels).
class ModeRadioButton : public wxRadioButton {
 public:
  ModeRadioButton(wxWindow* parent, const wxString& label, const wxPoint& pos, const wxSize& size,
                  long style)
      : wxRadioButton(parent, wxID_ANY, label, pos, size, style) {
#ifdef __WXGTK3__
    GTKApplyCssStyle(
        "radiobutton { padding-left: 0; padding-right: 0; }"
        "radio { margin-left: 0; margin-right: 0; }");
#endif
  }
};

// The sizes are fixed, so the text has to fit the control rather than the
// other way round: shrink the font of a row of controls, in small steps and
// never below 60 % of the theme's size, until every label fits its control.
// What a control needs besides its text (indicator, margins) is measured once
// at the theme's font; the text is measured at each candidate size. A row
// shares one size so that it reads evenly.
void fit_labels(const std::vector<wxControl*>& row) {
  if (row.empty()) return;
  std::vector<int> extra;
  for (const wxControl* control : row) {
    extra.push_back(control->GetBestSize().x - control->GetTextExtent(control->GetLabel()).x);
  }
  const auto fits = [&](const wxFont& font) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      int text_width = 0;
      row[i]->GetTextExtent(row[i]->GetLabel(), &text_width, nullptr, nullptr, nullptr, &font);
      if (extra[i] + text_width > row[i]->GetSize().x) return false;
    }
    return true;
  };
  const wxFont theme_font = row.front()->GetFont();
  wxFont font = theme_font;
  const double smallest = theme_font.GetFractionalPointSize() * 0.6;
  while (!fits(font) && font.GetFractionalPointSize() - 0.25 >= smallest) {
    font.SetFractionalPointSize(font.GetFractionalPointSize() - 0.25);
  }
  if (font != theme_font) {
    for (wxControl* control : row) control->SetFont(font);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// MyURLDropTarget

MyURLDropTarget::MyURLDropTarget(GUI_class& gui) : gui_(gui), url_data_(new wxURLDataObject) {
  SetDataObject(url_data_);
}

wxDragResult MyURLDropTarget::OnDragOver(wxCoord, wxCoord, wxDragResult) { return wxDragLink; }

wxDragResult MyURLDropTarget::OnData(wxCoord, wxCoord, wxDragResult d) {
  try {
    if (!GetData()) return wxDragNone;
    // Browsers hand over a URI list ("address\r\n"), and wx 3.2 keeps its
    // line break (or, without one, cuts the last byte): take the address line.
    quillaby::intake(quillaby::IntakePath::drop,
                     quillaby::dropped_url(url_data_->GetURL().utf8_string()), gui_);
  } catch (...) {
    QB_ERROR_MES(gui_);
  }
  return d;
}

// ---------------------------------------------------------------------------
// GUI_class

// The application object outlives every window and is torn down only after
// the worker has been joined; the queued call reaches this object, which
// outlives the application's event processing.
GUI_class::GUI_class()
    : queue_([this] {
        if (wxTheApp != nullptr) wxTheApp->CallAfter([this] { drain(); });
      }) {
  // Settings first: their problems are queued for the log before any control
  // exists and show at its top once the main loop runs.
  quillaby::setting(*this);
  build_window();
}

GUI_class::~GUI_class() = default;

void GUI_class::build_window() {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Quillaby", wxDefaultPosition, wxSize(500, 400));
  frame_ = frame;
  auto* panel = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(500, 400));

  text1_ = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxPoint(10, 30), wxSize(300, 30));

  frame->SetDropTarget(new MyURLDropTarget(*this));

  struct ButtonSpec {
    const char* label;
    int x;
    void (GUI_class::*handler)(wxCommandEvent&);
  };
  const ButtonSpec buttons[] = {
      {"開始", 10, &GUI_class::Clicked},  {"停止", 80, &GUI_class::end},
      {"閉じる", 150, &GUI_class::close}, {"ver", 220, &GUI_class::mes_func},
      {"貼る", 290, &GUI_class::paste},
  };
  for (const ButtonSpec& b : buttons) {
    auto* button = new wxButton(panel, wxID_ANY, to_wx(b.label), wxPoint(b.x, 70), wxSize(60, 30));
    button->Bind(wxEVT_BUTTON, [this, h = b.handler](wxCommandEvent& e) { (this->*h)(e); });
  }

  const auto radio = [&](const char* label, int x, int width, long style) {
    auto* r = new ModeRadioButton(panel, to_wx(label), wxPoint(x, 120), wxSize(width, 30), style);
    r->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { remember_mode(); });
    return r;
  };
  radio1_ = radio("ユーザー画像", 140, 90, wxRB_GROUP);
  radio2_ = radio("検索", 240, 40, 0);
  radio3_ = radio("タグ", 290, 40, 0);
  radio4_ = radio("地名", 340, 40, 0);
  fit_labels({radio1_.get(), radio2_.get(), radio3_.get(), radio4_.get()});
  switch (quillaby::settings()._radio_check) {
    case 1:
      radio2_->SetValue(true);
      break;
    case 2:
      radio3_->SetValue(true);
      break;
    case 3:
      radio4_->SetValue(true);
      break;
    default:
      break;  // radio1, the first of the group, is already selected
  }
  remember_mode();

  // The log and the page field are written only by the program.
  text2_ = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxPoint(10, 150), wxSize(300, 200),
                          wxTE_MULTILINE | wxTE_READONLY);
  text3_ = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxPoint(90, 110), wxSize(40, 30),
                          wxTE_READONLY);

  // Progress, in the free area right of the log (x 320 to 490): a gauge,
  // then the counts, the page and the search's name, one line each.
  gauge_ = new wxGauge(panel, wxID_ANY, kGaugeRange, wxPoint(320, 150), wxSize(165, 20));
  const auto label = [&](int y) {
    return new wxStaticText(panel, wxID_ANY, wxEmptyString, wxPoint(320, y), wxSize(165, 22),
                            wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  };
  counts_ = label(176);
  page_ = label(198);
  name_ = label(220);

  // Sign-in, in the free space right of the input field.
  sign_in_button_ =
      new wxButton(panel, wxID_ANY, to_wx("サインイン…"), wxPoint(320, 30), wxSize(165, 30));
  sign_in_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { sign_in_out(e); });
  try {
    signed_in_ = quillaby::load_token().has_value();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
  show_sign_in_state();

  frame->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) { on_close_box(e); });
  frame->Show();
}

void GUI_class::remember_mode() {
  quillaby::Mode m = quillaby::Mode::user;
  if (radio2_ && radio2_->GetValue()) {
    m = quillaby::Mode::search;
  } else if (radio3_ && radio3_->GetValue()) {
    m = quillaby::Mode::tag;
  } else if (radio4_ && radio4_->GetValue()) {
    m = quillaby::Mode::place;
  }
  mode_.store(static_cast<int>(m));
}

quillaby::Mode GUI_class::mode() const { return static_cast<quillaby::Mode>(mode_.load()); }

// --- The log -----------------------------------------------------------------

void GUI_class::mes(const std::string& text, int select) { queue_.mes(text, select); }

void GUI_class::progress(const quillaby::Progress& p) { queue_.progress(p); }

void GUI_class::drain() {
  try {
    apply_batch(queue_.take());
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::AfterRun(const std::string& msg, int select) {
  apply_batch({quillaby::QueuedCall{msg, select, std::nullopt}});
}

// Applies queued calls in order. Consecutive lines go to the log in one
// append and to standard output in one write, so a worker that logs faster
// than the window repaints does not starve the GUI thread.
void GUI_class::apply_batch(const std::vector<quillaby::QueuedCall>& batch) {
  wxTextCtrl* const log = text2_.get();
  wxTextCtrl* const page = text3_.get();
  wxWindowUpdateLocker freeze;
  if (log != nullptr) freeze.Lock(log);

  std::string out;
  std::string lines;
  const auto flush_lines = [&] {
    if (log != nullptr && !lines.empty()) log->AppendText(to_wx(lines));
    lines.clear();
  };
  for (const quillaby::QueuedCall& call : batch) {
    if (call.progress) {
      show_progress(*call.progress);
      continue;
    }
    switch (call.select) {
      case 1:
        out += call.text;
        out += '\n';
        lines += call.text;
        lines += '\n';
        break;
      case 2:
        lines.clear();
        if (log != nullptr) log->Clear();
        break;
      case 3:
        flush_lines();
        if (page != nullptr) page->SetValue(to_wx(call.text));
        break;
      default:
        break;
    }
  }
  flush_lines();
  write_stdout(out);
}

void GUI_class::show_progress(const quillaby::Progress& p) {
  using Phase = quillaby::Progress::Phase;
  const int value = static_cast<int>(quillaby::progress_fraction(p) * kGaugeRange);
  const bool shown = p.phase != Phase::stopped;
  const std::string page_text = shown && p.page > 0 ? std::to_string(p.page) + "ページ目" : "";
  const std::pair<wxStaticText*, std::string> texts[] = {
      {counts_.get(), shown ? quillaby::progress_counts(p) : ""},
      {page_.get(), page_text},
      {name_.get(), shown ? p.name : ""},
  };
  if (gauge_ && gauge_->GetValue() != value) gauge_->SetValue(value);
  for (const auto& [control, text] : texts) {
    const wxString label = to_wx(text);
    if (control != nullptr && control->GetLabel() != label) control->SetLabel(label);
  }
}

void GUI_class::stop_posting() { queue_.stop_posting(); }

void GUI_class::print_pending() {
  std::string out;
  for (const quillaby::QueuedCall& call : queue_.take()) {
    if (call.select == 1) out += call.text + '\n';
  }
  write_stdout(out);
}

// --- Handlers ------------------------------------------------------------------

void GUI_class::Clicked(wxCommandEvent&) {
  try {
    const std::string input = text1_ ? text1_->GetValue().utf8_string() : std::string();
    quillaby::intake(quillaby::IntakePath::start, input, *this);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::end(wxCommandEvent&) {
  // Only the run flag: the worker notices it and finishes on its own.
  quillaby::run_state().main_loop = false;
}

void GUI_class::close(wxCommandEvent&) {
  try {
    end_main_loop();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

// The frame's own close box ends the program the same way as Close, so a
// running search is stopped rather than left downloading in an invisible
// process. The frame is not destroyed here; it goes with the application.
void GUI_class::on_close_box(wxCloseEvent& event) {
  try {
    if (event.CanVeto()) event.Veto();
    end_main_loop();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::end_main_loop() {
  quillaby::run_state().main_loop = false;
  // The worker may still finish its current transfer; the window goes away
  // at once all the same.
  if (frame_) frame_->Hide();
  if (wxTheApp != nullptr) wxTheApp->ExitMainLoop();
}

void GUI_class::mes_func(wxCommandEvent&) {
  try {
    wxMessageDialog box(nullptr, to_wx(std::string("Quillaby ver") + quillaby::kVersion),
                        wxEmptyString, wxOK);
    box.ShowModal();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::show_sign_in_state() {
  if (sign_in_button_)
    sign_in_button_->SetLabel(to_wx(signed_in_ ? "サインアウト" : "サインイン…"));
}

void GUI_class::sign_in_out(wxCommandEvent&) {
  try {
    if (signed_in_) {
      quillaby::forget_token();
      quillaby::set_current_session(std::nullopt);
      signed_in_ = false;
      show_sign_in_state();
      mes("サインアウトしました。", 1);
      return;
    }
    SignInDialog dialog(frame_.get());
    if (dialog.ShowModal() != wxID_OK || !dialog.session()) return;
    signed_in_ = true;
    show_sign_in_state();
    mes(dialog.session()->username + " としてサインインしました。", 1);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::paste(wxCommandEvent&) {
  try {
    wxString text;
    {
      wxClipboardLocker open_clipboard(wxTheClipboard);
      if (!open_clipboard) throw std::runtime_error("the clipboard cannot be opened");
      if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT)) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) text = data.GetText();
      }
    }
    quillaby::intake(quillaby::IntakePath::paste, text.utf8_string(), *this);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}
