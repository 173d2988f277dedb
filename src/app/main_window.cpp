#include "app/main_window.h"

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/gdicmn.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/stdpaths.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "account/session.h"
#include "account/token_store.h"
#include "app/settings_dialog.h"
#include "app/sign_in_dialog.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/version.h"
#include "run/intake.h"
#include "run/run_state.h"

using quillaby::tr;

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

// The frame's first and smallest size: the controls' places are laid out for it.
const wxSize kFrameSize(500, 400);

// The window's size between runs of the program, in the user's
// configuration folder ($XDG_CONFIG_HOME/quillaby/window.conf).
wxFileName window_config_file() {
  wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
  wxFileName file(wxStandardPaths::Get().GetUserConfigDir(), "window.conf");
  file.AppendDir("quillaby");
  return file;
}

std::unique_ptr<wxFileConfig> window_config() {
  return std::make_unique<wxFileConfig>("quillaby", wxEmptyString,
                                        window_config_file().GetFullPath(), wxEmptyString,
                                        wxCONFIG_USE_LOCAL_FILE);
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
    gui_.take_in(quillaby::IntakePath::drop,
                 quillaby::dropped_url(url_data_->GetURL().utf8_string()));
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
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Quillaby", wxDefaultPosition, kFrameSize);
  frame_ = frame;
  auto* panel = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), kFrameSize);
  panel_ = panel;

  text1_ = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxPoint(10, 30), wxSize(300, 30));

  frame->SetDropTarget(new MyURLDropTarget(*this));

  struct ButtonSpec {
    const char* label;
    int x;
    void (GUI_class::*handler)(wxCommandEvent&);
  };
  const ButtonSpec buttons[] = {
      {tr("開始"), 10, &GUI_class::Clicked},  {tr("停止"), 80, &GUI_class::end},
      {tr("閉じる"), 150, &GUI_class::close}, {tr("ver"), 220, &GUI_class::mes_func},
      {tr("貼る"), 290, &GUI_class::paste},
  };
  for (const ButtonSpec& b : buttons) {
    auto* button = new wxButton(panel, wxID_ANY, to_wx(b.label), wxPoint(b.x, 70), wxSize(60, 30));
    button->Bind(wxEVT_BUTTON, [this, h = b.handler](wxCommandEvent& e) { (this->*h)(e); });
  }
  auto* settings_button =
      new wxButton(panel, wxID_PREFERENCES, to_wx(tr("設定…")), wxPoint(360, 70), wxSize(125, 30));
  settings_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { open_settings(e); });
  // Ctrl+, opens the settings, as preferences do on the desktop.
  wxAcceleratorEntry preferences(wxACCEL_CTRL, ',', wxID_PREFERENCES);
  frame->SetAcceleratorTable(wxAcceleratorTable(1, &preferences));
  frame->Bind(
      wxEVT_MENU, [this](wxCommandEvent& e) { open_settings(e); }, wxID_PREFERENCES);

  const auto radio = [&](const char* label, int x, int width, long style) {
    auto* r = new ModeRadioButton(panel, to_wx(label), wxPoint(x, 120), wxSize(width, 30), style);
    r->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { remember_mode(); });
    return r;
  };
  radio1_ = radio(tr("ユーザー画像"), 140, 90, wxRB_GROUP);
  radio2_ = radio(tr("検索"), 240, 40, 0);
  radio3_ = radio(tr("タグ"), 290, 40, 0);
  radio4_ = radio(tr("地名"), 340, 40, 0);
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
      new wxButton(panel, wxID_ANY, to_wx(tr("サインイン…")), wxPoint(320, 30), wxSize(165, 30));
  sign_in_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { sign_in_out(e); });
  refresh_sign_in_state();

  frame->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) { on_close_box(e); });
  panel->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    fit_to_panel();
    e.Skip();
  });
  frame->SetMinSize(kFrameSize);
  try {
    // The size of the last session, never below the first size nor beyond
    // the screen (which may have become smaller since).
    wxLogNull quiet;  // an unreadable file only means no size to restore
    const auto config = window_config();
    const wxRect screen = wxGetClientDisplayRect();
    const auto fit = [](long saved, int least, int most) {
      return static_cast<int>(std::max<long>(least, std::min<long>(saved, std::max(least, most))));
    };
    frame->SetSize(
        fit(config->ReadLong("/window/width", kFrameSize.x), kFrameSize.x, screen.width),
        fit(config->ReadLong("/window/height", kFrameSize.y), kFrameSize.y, screen.height));
  } catch (...) {
    QB_ERROR_MES(*this);
  }
  frame->Show();
}

void GUI_class::fit_to_panel() {
  if (!panel_ || !text2_) return;
  const wxSize extra = panel_->GetClientSize() - kFrameSize;
  const int wider = std::max(0, extra.x), taller = std::max(0, extra.y);
  text2_->SetSize(10, 150, 300 + wider, 200 + taller);
  const std::pair<wxWindow*, int> column[] = {
      {gauge_.get(), 150}, {counts_.get(), 176}, {page_.get(), 198}, {name_.get(), 220}};
  for (const auto& [control, y] : column) {
    if (control != nullptr) control->Move(320 + wider, y);
  }
}

void GUI_class::remember_size() {
  if (!frame_ || frame_->IsMaximized() || frame_->IsIconized() || frame_->IsFullScreen()) return;
  // A folder that cannot be written only means the size is not kept: no
  // message box at exit.
  wxLogNull quiet;
  window_config_file().Mkdir(wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
  const auto config = window_config();
  config->Write("/window/width", static_cast<long>(frame_->GetSize().x));
  config->Write("/window/height", static_cast<long>(frame_->GetSize().y));
  config->Flush();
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

bool GUI_class::confirm(const std::string& question) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  if (wxTheApp == nullptr) return false;
  wxTheApp->CallAfter([this, answer, question] {
    wxMessageDialog dialog(frame_.get(), to_wx(question), to_wx(tr("確認")),
                           wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    answer->set_value(dialog.ShowModal() == wxID_YES);
  });
  // A window closed meanwhile stops the run, and the question is then
  // never answered.
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (quillaby::run_stopped()) return false;
  return result.get();
}

void GUI_class::progress(const quillaby::Progress& p) { queue_.progress(p); }

void GUI_class::drain() {
  try {
    // The queue is left full until then, so the worker posts nothing more
    // meanwhile: a deferred drain is the only one outstanding.
    const auto now = std::chrono::steady_clock::now();
    const auto due = last_drain_ + kDrainGap;
    if (now < due) {
      if (!drain_timer_.IsRunning()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        drain_timer_.StartOnce(static_cast<int>(std::max<long long>(wait.count(), 1)));
      }
      return;
    }
    drain_timer_.Stop();
    last_drain_ = now;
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
// than the window repaints does not starve the GUI thread. The log is not
// frozen meanwhile: wxGTK freezes a multi-line control by detaching its text
// buffer, and reattaching it lays out every line of the log again, a cost per
// batch that grows with the log.
void GUI_class::apply_batch(const std::vector<quillaby::QueuedCall>& batch) {
  wxTextCtrl* const log = text2_.get();
  wxTextCtrl* const page = text3_.get();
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
  const std::string page_text = shown && p.page > 0 ? tr("{1}ページ目", p.page) : "";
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

void GUI_class::stop_posting() {
  drain_timer_.Stop();
  queue_.stop_posting();
}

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
    take_in(quillaby::IntakePath::start, input);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::take_in(quillaby::IntakePath path, const std::string& text) {
  // Changes made since the last run (the dialog, an editor) apply to this
  // one; a run under way keeps its settings and queues the text.
  quillaby::reread_settings_when_idle(*this);
  quillaby::intake(path, text, *this);
}

void GUI_class::open_settings(wxCommandEvent&) {
  try {
    SettingsDialog dialog(frame_.get(), quillaby::settings_file());
    dialog.ShowModal();
    // What was written applies from now on while idle (the sign-in button
    // needs the new key), as it would at the next Start.
    if (dialog.wrote()) quillaby::reread_settings_when_idle(*this);
    // The dialog signs in and out too.
    const bool was_signed_in = signed_in_;
    const std::optional<quillaby::Session> kept = refresh_sign_in_state();
    if (signed_in_ && !was_signed_in) mes(tr("{1} としてサインインしました。", kept->username), 1);
    if (!signed_in_ && was_signed_in) mes(tr("サインアウトしました。"), 1);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::end(wxCommandEvent&) {
  // Only Stop: the worker notices it and finishes on its own.
  worker_.stop();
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
  worker_.stop();
  try {
    remember_size();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
  // The worker may still finish its current transfer; the window goes away
  // at once all the same.
  if (frame_) frame_->Hide();
  if (wxTheApp != nullptr) wxTheApp->ExitMainLoop();
}

void GUI_class::mes_func(wxCommandEvent&) {
  try {
    wxMessageDialog box(nullptr, to_wx(tr("Quillaby ver{1}", quillaby::kVersion)), wxEmptyString,
                        wxOK);
    box.ShowModal();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

std::optional<quillaby::Session> GUI_class::refresh_sign_in_state() {
  std::optional<quillaby::Session> kept;
  try {
    kept = quillaby::load_token();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
  signed_in_ = kept.has_value();
  show_sign_in_state();
  return kept;
}

void GUI_class::show_sign_in_state() {
  if (sign_in_button_)
    sign_in_button_->SetLabel(to_wx(signed_in_ ? tr("サインアウト") : tr("サインイン…")));
}

void GUI_class::sign_in_out(wxCommandEvent&) {
  try {
    if (signed_in_) {
      quillaby::forget_token();
      quillaby::set_current_session(std::nullopt);
      signed_in_ = false;
      show_sign_in_state();
      mes(tr("サインアウトしました。"), 1);
      return;
    }
    SignInDialog dialog(frame_.get());
    if (dialog.ShowModal() != wxID_OK || !dialog.session()) return;
    signed_in_ = true;
    show_sign_in_state();
    mes(tr("{1} としてサインインしました。", dialog.session()->username), 1);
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
    take_in(quillaby::IntakePath::paste, text.utf8_string());
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}
