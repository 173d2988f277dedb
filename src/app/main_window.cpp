#include "app/main_window.h"

#include <wx/aboutdlg.h>
#include <wx/accel.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/gdicmn.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/session.h"
#include "account/token_store.h"
#include "app/accessible.h"
#include "app/settings_dialog.h"
#include "app/sign_in_dialog.h"
#include "core/clock_text.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/terminal.h"
#include "core/text.h"
#include "core/version.h"
#include "run/intake.h"
#include "run/request_history.h"
#include "run/run_state.h"
#include "search/account_run.h"
#include "search/backup_report.h"
#include "site/site.h"

using quillaby::tr;
using quillaby_app::RequestRow;
using quillaby_app::set_accessible_name;
using quillaby_app::to_wx;

namespace {

// The frame's first size, and the smallest it may be made: everything in it
// is laid out by sizers and still fits at the smallest.
const wxSize kFirstSize(880, 600);
const wxSize kSmallestSize(500, 400);
// The field completes from this many of the last inputs.
constexpr std::size_t kHistory = 30;
// Below this width the list and the log keep the whole window's width: the
// strip of recent images is hidden.
constexpr int kStripWidth = 700;

// The window's size and sash, and the field's history, between runs of the
// program, in the user's configuration folder
// ($XDG_CONFIG_HOME/quillaby/window.conf).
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

// Standard output takes a copy of the log; on a terminal, with its control
// characters escaped (core/terminal.h).
bool stdout_is_terminal() {
  static const bool terminal = quillaby::is_terminal(stdout);
  return terminal;
}

void write_stdout(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A batch's log lines on their way out: the log file keeps each line's text
// as the log shows it, whatever standard output is; only a terminal's copy
// is escaped.
class LogCopies {
 public:
  void add(std::string_view line) {
    quillaby::append_log_line(file_, line, false);
    if (stdout_is_terminal()) quillaby::append_log_line(terminal_, line, true);
  }

  void write(quillaby_app::LogFile& file) const {
    write_stdout(stdout_is_terminal() ? terminal_ : file_);
    file.append(file_);
  }

 private:
  std::string file_;
  std::string terminal_;
};

// The ids of the commands that keys and menus share.
enum CommandId {
  kFocusField = wxID_HIGHEST + 1,
  kStop,
  kPaste,
  kOpenFolder,
  kShowKeys,
  kShowMenu,
  kBuildSite,
  kToggleStrip,
  kInfoButton,  // the info bar's buttons count up from here
};

}  // namespace

// ---------------------------------------------------------------------------
// MyURLDropTarget

MyURLDropTarget::MyURLDropTarget(GUI_class& gui) : gui_(gui), url_data_(new wxURLDataObject) {
  SetDataObject(url_data_);
}

wxDragResult MyURLDropTarget::OnEnter(wxCoord, wxCoord, wxDragResult) {
  gui_.show_drop_cue(true);
  return wxDragLink;
}

void MyURLDropTarget::OnLeave() { gui_.show_drop_cue(false); }

wxDragResult MyURLDropTarget::OnDragOver(wxCoord, wxCoord, wxDragResult) { return wxDragLink; }

wxDragResult MyURLDropTarget::OnData(wxCoord, wxCoord, wxDragResult d) {
  gui_.show_drop_cue(false);
  try {
    if (!GetData()) return wxDragNone;
    gui_.take_in_dropped(url_data_->GetURL().utf8_string());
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
    : log_file_(quillaby_app::default_log_folder()), queue_([this] {
        if (wxTheApp != nullptr) wxTheApp->CallAfter([this] { drain(); });
      }) {
  // Settings first: their problems are queued for the log before any control
  // exists and show at its top once the main loop runs.
  quillaby::setting(*this);
  history_store_ = quillaby::RequestHistory::load(quillaby::request_history_path(), *this);
  build_window();
}

GUI_class::~GUI_class() = default;

void GUI_class::build_window() {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Quillaby", wxDefaultPosition, kFirstSize);
  frame_ = frame;
  auto* panel = new wxPanel(frame, wxID_ANY);
  panel_ = panel;
  const int gap = panel->FromDIP(6);

  auto* column = new wxBoxSizer(wxVERTICAL);
  build_top_row(panel, column);
  build_mode_row(panel, column);

  column->Add(info_bar_.build(panel), 0, wxEXPAND | wxLEFT | wxRIGHT, gap);

  // The list above, the log below; the sash is kept between sessions.
  auto* splitter = new wxSplitterWindow(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                        wxSP_LIVE_UPDATE | wxSP_3DSASH);
  splitter_ = splitter;
  // Panes never so small that GTK's scroll bars get a negative size.
  splitter->SetMinimumPaneSize(panel->FromDIP(70));
  // The sash may be anywhere: the splitter asks only for its two smallest
  // panes, whatever size the last session left it.
  splitter->SetMinSize(wxSize(-1, panel->FromDIP(2 * 70 + 8)));
  splitter->SetSashGravity(0.5);
  auto* list_panel = new wxPanel(splitter);
  auto* list_column = new wxBoxSizer(wxVERTICAL);
  auto* empty = new wxStaticText(
      list_panel, wxID_ANY,
      to_wx(tr("ユーザー名、検索語、タグ、地名、または Flickr のアドレスを入力して「開始」を押し"
               "てください。\n自分のアカウント: サインイン…、そして「自分のアカウントをバック"
               "アップ」。")));
  empty_list_ = empty;
  auto* list = new quillaby_app::RequestList(
      list_panel,
      [this](quillaby_app::RequestList::Ask ask, long long id) { request_asked(ask, id); });
  list_ = list;
  list_column->Add(empty, 1, wxALL, gap);
  list->SetMinSize(wxSize(-1, panel->FromDIP(24)));
  list_column->Add(list, 1, wxEXPAND);
  list_panel->SetSizer(list_column);
  auto* log = new quillaby_app::LogPane(splitter);
  log_ = log;
  splitter->SplitHorizontally(list_panel, log, panel->FromDIP(170));
  // A sash kept from a taller window would leave the log out of sight: it
  // stays where both panes keep their smallest size.
  splitter->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    e.Skip();
    if (wxTheApp == nullptr) return;
    wxTheApp->CallAfter([this] {
      if (!splitter_) return;
      const int height = splitter_->GetClientSize().y;
      const int least = splitter_->GetMinimumPaneSize();
      const int most = height - least - splitter_->GetSashSize();
      // The last session's sash, once the splitter has its size on the
      // screen: set before, the growth to that size would move it by the
      // sash's gravity.
      if (saved_sash_ > 0 && most > least && splitter_->IsShownOnScreen()) {
        splitter_->SetSashPosition(std::clamp(saved_sash_, least, most));
        saved_sash_ = 0;
      }
      if (most > least && splitter_->GetSashPosition() > most) splitter_->SetSashPosition(most);
    });
  });
  auto* middle = new wxBoxSizer(wxHORIZONTAL);
  middle->Add(splitter, 1, wxEXPAND);
  auto* strip = new quillaby_app::ThumbStrip(panel);
  strip_ = strip;
  middle->Add(strip, 0, wxEXPAND | wxLEFT, gap);
  column->Add(middle, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, gap);

  status_row_.build(panel, column, to_wx(download_folder()), [this] { open_download_folder(); });
  text3_ = status_row_.page();
  panel->SetSizer(column);

  // Drops are taken anywhere: the native text and list widgets have drop
  // handling of their own, so each gets the window's target too.
  frame->SetDropTarget(new MyURLDropTarget(*this));
  log->text()->SetDropTarget(new MyURLDropTarget(*this));
  list->SetDropTarget(new MyURLDropTarget(*this));
  list_panel->SetDropTarget(new MyURLDropTarget(*this));
  if (wxWindow* inner = list->GetMainWindow(); inner != nullptr && inner != list)
    inner->SetDropTarget(new MyURLDropTarget(*this));

  bind_keys();
  refresh_sign_in_state();
  remember_mode();

  frame->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) { on_close_box(e); });
  frame->SetMinClientSize(kSmallestSize);
  // The smallest size is the inside's: once the window manager's frame is
  // known, the outer limit is set from it.
  frame->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    if (frame_) {
      const wxSize least = frame_->GetSize() - frame_->GetClientSize() + kSmallestSize;
      if (frame_->GetMinSize() != least) frame_->SetMinSize(least);
    }
    e.Skip();
  });
  restore_window_state();
  restore_rows();
  show_rows();
  if (quillaby::settings().api_st.empty()) show_missing_key();
  frame->Show();
  if (text1_) text1_->SetFocus();
  status_timer_.Start(250);
}

void GUI_class::build_top_row(wxWindow* panel, wxSizer* column) {
  const int gap = panel->FromDIP(6);
  // The field and its label, then the buttons: beside the field on a wide
  // window, on a line of their own below it on a narrow one (see
  // place_buttons).
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  top_row_ = row;
  buttons_ = buttons;
  const wxString field_label = to_wx(tr("入力:"));
  auto* label = new wxStaticText(panel, wxID_ANY, field_label);
  auto* field = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxTE_PROCESS_ENTER);
  text1_ = field;
  field->SetHint(to_wx(tr("ユーザー、検索語、タグ、地名、または Flickr のアドレス")));
  field->SetMinSize(wxSize(panel->FromDIP(120), -1));
  set_accessible_name(field, field_label);
  field->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent& e) { Clicked(e); });
  field->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
    if (history_changed_) offer_history();
    e.Skip();
  });
  row->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
  row->Add(field, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);

  const auto button = [&](const char* text, void (GUI_class::*handler)(wxCommandEvent&)) {
    auto* b = new wxButton(panel, wxID_ANY, to_wx(tr(text)));
    b->Bind(wxEVT_BUTTON, [this, handler](wxCommandEvent& e) { (this->*handler)(e); });
    buttons->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
    return b;
  };
  start_button_ = button(quillaby::tr_noop("開始"), &GUI_class::Clicked);
  start_button_->SetDefault();
  stop_button_ = button(quillaby::tr_noop("停止"), &GUI_class::end);
  stop_button_->Disable();
  button(quillaby::tr_noop("貼る"), &GUI_class::paste);
  sign_in_button_ = button(quillaby::tr_noop("サインイン…"), &GUI_class::sign_in_out);
  sign_in_button_->SetName("account");
  menu_button_ = new wxButton(panel, wxID_ANY, to_wx(tr("メニュー")));
  menu_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { show_menu(); });
  buttons->Add(menu_button_.get(), 0, wxALIGN_CENTER_VERTICAL);
  row->Add(buttons, 0, wxALIGN_CENTER_VERTICAL);
  auto* rows = new wxBoxSizer(wxVERTICAL);
  button_line_ = new wxBoxSizer(wxHORIZONTAL);
  rows->Add(row, 0, wxEXPAND);
  rows->Add(button_line_, 0, wxTOP, gap);
  column->Add(rows, 0, wxEXPAND | wxALL, gap);
  panel->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    place_buttons();
    place_strip();
    e.Skip();
  });

  // The menu button's menu; its keys work through the frame's table.
  main_menu_ = std::make_unique<wxMenu>();
  const struct {
    int id;
    const char* label;
    const char* key;
    std::function<void()> action;
  } items[] = {
      {wxID_PREFERENCES, quillaby::tr_noop("設定…"), "\tCtrl+,",
       [this] {
         wxCommandEvent e;
         open_settings(e);
       }},
      {kOpenFolder, quillaby::tr_noop("ダウンロードフォルダーを開く"), "\tCtrl+O",
       [this] { open_download_folder(); }},
      {kBuildSite, quillaby::tr_noop("閲覧用サイトを作る"), "", [this] { build_site(); }},
      {kShowKeys, quillaby::tr_noop("キーボードショートカット"), "\tCtrl+?",
       [this] { show_keys(); }},
      {wxID_ABOUT, quillaby::tr_noop("ver"), "",
       [this] {
         wxCommandEvent e;
         mes_func(e);
       }},
      {wxID_EXIT, quillaby::tr_noop("閉じる"), "\tCtrl+Q",
       [this] {
         wxCommandEvent e;
         close(e);
       }},
  };
  for (const auto& item : items) {
    main_menu_->Append(item.id, to_wx(tr(item.label)) + item.key);
    main_menu_->Bind(
        wxEVT_MENU, [action = item.action](wxCommandEvent&) { action(); }, item.id);
  }
  // Beside the folder: both are about what was saved.
  main_menu_->InsertCheckItem(2, kToggleStrip, to_wx(tr("最近の画像を表示")) + "\tCtrl+T");
  main_menu_->Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { toggle_strip(); }, kToggleStrip);
}

// The buttons go below the field when the field would otherwise be left
// narrower than its smallest useful width.
void GUI_class::place_buttons() {
  if (!panel_ || top_row_ == nullptr || buttons_ == nullptr || button_line_ == nullptr) return;
  const int need = buttons_->GetMinSize().x + panel_->FromDIP(260);
  const bool beside = top_row_->GetItem(buttons_) != nullptr;
  const bool fits = panel_->GetClientSize().x >= need;
  if (beside == fits) return;
  if (fits) {
    button_line_->Detach(buttons_);
    top_row_->Add(buttons_, 0, wxALIGN_CENTER_VERTICAL);
  } else {
    top_row_->Detach(buttons_);
    button_line_->Add(buttons_, 0, wxALIGN_CENTER_VERTICAL);
  }
  panel_->Layout();
}

// Crossing the width hides or shows the strip; Ctrl+T shows it on a narrow
// window all the same, since the user asked for it.
void GUI_class::place_strip() {
  if (!panel_ || !strip_) return;
  const bool narrow = panel_->GetClientSize().x < panel_->FromDIP(kStripWidth);
  if (narrow == narrow_) return;
  narrow_ = narrow;
  strip_->show_strip(strip_wanted_ && !narrow);
  panel_->Layout();
}

void GUI_class::toggle_strip() {
  if (!strip_ || !panel_) return;
  strip_wanted_ = !strip_->IsShown();
  strip_->show_strip(strip_wanted_);
  if (main_menu_) main_menu_->Check(kToggleStrip, strip_wanted_);
  panel_->Layout();
}

void GUI_class::build_mode_row(wxWindow* panel, wxSizer* column) {
  const int gap = panel->FromDIP(6);
  // Natural sizes in the theme's font; on a narrow window the row wraps.
  auto* row = new wxWrapSizer(wxHORIZONTAL);
  const auto radio = [&](const char* label, long style) {
    auto* r = new wxRadioButton(panel, wxID_ANY, to_wx(tr(label)), wxDefaultPosition, wxDefaultSize,
                                style);
    r->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { remember_mode(); });
    row->Add(r, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxBOTTOM, gap * 2);
    return r;
  };
  radio1_ = radio(quillaby::tr_noop("ユーザー画像(&U)"), wxRB_GROUP);
  radio2_ = radio(quillaby::tr_noop("検索(&S)"), 0);
  radio3_ = radio(quillaby::tr_noop("タグ(&T)"), 0);
  radio4_ = radio(quillaby::tr_noop("地名(&P)"), 0);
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

  column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, gap);
}

void GUI_class::bind_keys() {
  wxFrame* frame = frame_.get();
  const struct {
    int flags;
    int key;
    int id;
  } keys[] = {
      {wxACCEL_CTRL, 'L', kFocusField},
      {wxACCEL_NORMAL, WXK_F6, kFocusField},
      {wxACCEL_NORMAL, WXK_ESCAPE, kStop},
      {wxACCEL_CTRL | wxACCEL_SHIFT, 'V', kPaste},
      {wxACCEL_CTRL, 'O', kOpenFolder},
      {wxACCEL_CTRL, ',', wxID_PREFERENCES},
      {wxACCEL_NORMAL, WXK_F10, kShowMenu},
      {wxACCEL_CTRL, '?', kShowKeys},
      {wxACCEL_CTRL | wxACCEL_SHIFT, '?', kShowKeys},
      {wxACCEL_CTRL | wxACCEL_SHIFT, '/', kShowKeys},
      {wxACCEL_CTRL, 'Q', wxID_EXIT},
      {wxACCEL_CTRL, 'W', wxID_EXIT},
      {wxACCEL_CTRL, 'T', kToggleStrip},
  };
  std::vector<wxAcceleratorEntry> entries;
  for (const auto& k : keys) entries.emplace_back(k.flags, k.key, k.id);
  frame->SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(entries.size()), entries.data()));
  const auto on = [&](int id, std::function<void()> action) {
    frame->Bind(
        wxEVT_MENU, [action = std::move(action)](wxCommandEvent&) { action(); }, id);
  };
  on(kFocusField, [this] { focus_field(); });
  on(kStop, [this] {
    wxCommandEvent e;
    end(e);
  });
  on(kPaste, [this] {
    wxCommandEvent e;
    paste(e);
  });
  on(kOpenFolder, [this] { open_download_folder(); });
  on(wxID_PREFERENCES, [this] {
    wxCommandEvent e;
    open_settings(e);
  });
  on(kShowMenu, [this] { show_menu(); });
  on(kShowKeys, [this] { show_keys(); });
  on(kToggleStrip, [this] { toggle_strip(); });
  on(wxID_EXIT, [this] {
    wxCommandEvent e;
    close(e);
  });
}

void GUI_class::restore_window_state() {
  wxFrame* frame = frame_.get();
  try {
    // The size of the last session, never below the smallest size nor
    // beyond the screen (which may have become smaller since).
    wxLogNull quiet;  // an unreadable file only means nothing to restore
    const auto config = window_config();
    const wxRect screen = wxGetClientDisplayRect();
    const auto fit = [](long saved, int least, int most) {
      return static_cast<int>(std::max<long>(least, std::min<long>(saved, std::max(least, most))));
    };
    // The sizes are the frame's inside, whatever the window manager's
    // decorations add around it.
    frame->SetClientSize(
        fit(config->ReadLong("/window/width", kFirstSize.x), kSmallestSize.x, screen.width),
        fit(config->ReadLong("/window/height", kFirstSize.y), kSmallestSize.y, screen.height));
    const long sash = config->ReadLong("/window/sash", 0);
    if (sash > 0) saved_sash_ = static_cast<int>(std::min<long>(sash, 1L << 20));
    strip_wanted_ = config->ReadBool("/window/strip", true);
    for (std::size_t k = 0; k < kHistory; ++k) {
      const wxString entry = config->Read(wxString::Format("/history/%zu", k), wxEmptyString);
      if (entry.empty()) break;
      history_.push_back(entry.utf8_string());
    }
  } catch (...) {
    QB_ERROR_MES(*this);
  }
  offer_history();
  if (main_menu_) main_menu_->Check(kToggleStrip, strip_wanted_);
  if (panel_ && strip_) {
    narrow_ = panel_->GetClientSize().x < panel_->FromDIP(kStripWidth);
    strip_->show_strip(strip_wanted_ && !narrow_);
    panel_->Layout();
  }
}

void GUI_class::remember_window_state() {
  if (!frame_) return;
  // A folder that cannot be written only means nothing is kept: no message
  // box at exit.
  wxLogNull quiet;
  window_config_file().Mkdir(wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
  const auto config = window_config();
  if (!frame_->IsMaximized() && !frame_->IsIconized() && !frame_->IsFullScreen()) {
    config->Write("/window/width", static_cast<long>(frame_->GetClientSize().x));
    config->Write("/window/height", static_cast<long>(frame_->GetClientSize().y));
  }
  if (splitter_) config->Write("/window/sash", static_cast<long>(splitter_->GetSashPosition()));
  config->Write("/window/strip", strip_wanted_);
  config->DeleteGroup("/history");
  for (std::size_t k = 0; k < history_.size(); ++k)
    config->Write(wxString::Format("/history/%zu", k), to_wx(history_[k]));
  config->Flush();
}

void GUI_class::remember_input(const std::string& text) {
  const std::string entry = quillaby::trim(text);
  if (entry.empty()) return;
  history_.erase(std::remove(history_.begin(), history_.end(), entry), history_.end());
  history_.insert(history_.begin(), entry);
  if (history_.size() > kHistory) history_.resize(kHistory);
  // The field's completion takes the new entry when the field is next
  // entered: set now, GTK would open its list over the window at once.
  history_changed_ = true;
}

void GUI_class::offer_history() {
  if (!text1_) return;
  wxArrayString choices;
  for (const std::string& h : history_) choices.Add(to_wx(h));
  text1_->AutoComplete(choices);
  history_changed_ = false;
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

std::string GUI_class::download_folder() const {
  std::error_code ignored;
  const std::filesystem::path folder(quillaby::settings().local_folder);
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
  std::string shown = absolute.lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return shown;
}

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

// An error report's lines are the log's problems: the "problems only"
// filter shows them. Select 4 is the window's own mark for such a line.
void GUI_class::report(const quillaby::ErrorReport& report) noexcept {
  try {
    for (const std::string& line : report.lines()) queue_.mes(line, 4);
  } catch (...) {
    // Nothing to tell it with.
  }
}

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
// append, to standard output in one write and to the log file in another,
// so a worker that logs faster than the window repaints does not starve the
// GUI thread.
void GUI_class::apply_batch(const std::vector<quillaby::QueuedCall>& batch) {
  quillaby_app::LogPane* const log = log_.get();
  wxTextCtrl* const page = text3_.get();
  LogCopies out;
  std::vector<quillaby_app::LogLine> lines;
  const auto flush_lines = [&] {
    if (log != nullptr) log->append(lines);
    lines.clear();
  };
  for (const quillaby::QueuedCall& call : batch) {
    if (call.progress) {
      show_progress(*call.progress);
      continue;
    }
    switch (call.select) {
      case 1:
      case 4:
        out.add(call.text);
        lines.push_back({call.text, call.select == 4});
        break;
      case 2:
        lines.clear();
        if (log != nullptr) log->clear();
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
  out.write(log_file_);
}

// The page loop's reports are kept and applied with the run's events, so
// that each lands on the row of the request it is about.
void GUI_class::show_progress(const quillaby::Progress& p) { latest_progress_ = p; }

namespace {

const char* kind_label(quillaby::RequestKind kind) {
  using K = quillaby::RequestKind;
  switch (kind) {
    case K::user:
      return quillaby::tr_noop("ユーザー");
    case K::search:
      return quillaby::tr_noop("検索");
    case K::tag:
      return quillaby::tr_noop("タグ");
    case K::place:
      return quillaby::tr_noop("地名");
    case K::album:
      return quillaby::tr_noop("アルバム");
    case K::favourites:
      return quillaby::tr_noop("お気に入り");
    case K::gallery:
      return quillaby::tr_noop("ギャラリー");
    case K::group:
      return quillaby::tr_noop("グループ");
    case K::photo:
      return quillaby::tr_noop("写真");
    case K::account:
      return quillaby::tr_noop("アカウント");
  }
  return "";
}

// "12 MB", "3.4 MB", "512 KB": a byte count as the end of a run says it.
std::string bytes_text(long long bytes) {
  char buffer[32];
  if (bytes >= 10LL * 1000 * 1000) {
    std::snprintf(buffer, sizeof buffer, "%lld MB", bytes / (1000 * 1000));
  } else if (bytes >= 1000 * 1000) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld KB", (bytes + 999) / 1000);
  }
  return buffer;
}

std::string clock_text(std::chrono::system_clock::time_point when) {
  return quillaby::local_text(std::chrono::system_clock::to_time_t(when), "%H:%M").value_or("");
}

}  // namespace

void GUI_class::request_event(const quillaby::RequestEvent& e) noexcept {
  try {
    history_store_.note(e);
    std::lock_guard<std::mutex> hold(events_lock_);
    events_.requests.push_back(e);
  } catch (...) {
    // Out of memory: the row stays as it was.
  }
}

void GUI_class::file_event(const quillaby::FileEvent& e) noexcept {
  try {
    std::lock_guard<std::mutex> hold(events_lock_);
    if (events_.files.empty() || events_.files.back().first != e.request)
      events_.files.emplace_back(e.request, quillaby::RequestCounts{});
    quillaby::RequestCounts& c = events_.files.back().second;
    switch (e.kind) {
      case quillaby::FileEvent::Kind::saved:
        ++c.saved;
        c.bytes += e.bytes;
        if (quillaby::is_saved_image(e)) events_.image = e;
        break;
      case quillaby::FileEvent::Kind::present:
        ++c.present;
        break;
      case quillaby::FileEvent::Kind::refused:
        ++c.refused;
        break;
      case quillaby::FileEvent::Kind::failed:
        ++c.failed;
        break;
    }
  } catch (...) {
  }
}

void GUI_class::waiting(const quillaby::WaitEvent& e) noexcept {
  std::lock_guard<std::mutex> hold(events_lock_);
  events_.wait = e;
}

void GUI_class::activity(const quillaby::Activity& a) noexcept {
  try {
    std::lock_guard<std::mutex> hold(events_lock_);
    events_.activities.push_back(a);
  } catch (...) {
  }
}

void GUI_class::budget(const quillaby::Budget& b) noexcept {
  std::lock_guard<std::mutex> hold(events_lock_);
  events_.budget = b;
}

void GUI_class::apply_events() {
  PendingEvents taken;
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    std::swap(taken, events_);
  }
  const auto row_of = [this](quillaby::RequestId id) -> RequestRow* {
    for (RequestRow& row : rows_)
      if (row.id == static_cast<long long>(id)) return &row;
    return nullptr;
  };
  using Phase = quillaby::RequestEvent::Phase;
  for (const quillaby::RequestEvent& e : taken.requests) {
    RequestRow* row = row_of(e.id);
    if (row == nullptr) {
      RequestRow fresh;
      fresh.id = static_cast<long long>(e.id);
      rows_.push_back(fresh);
      row = &rows_.back();
    }
    row->text = e.text;
    if (!e.name.empty()) row->name = e.name;
    row->kind = tr(kind_label(e.kind));
    row->mode = static_cast<int>(e.mode);
    if (!e.folder.empty()) row->folder = e.folder;
    if (row->folder.empty()) row->folder = download_folder();
    if (e.phase == Phase::queued) {
      row->state = RequestRow::State::queued;
    } else if (e.phase == Phase::started) {
      progress_row_ = row->id;
      row->state = RequestRow::State::running;
      row->saved = row->present = row->failed = 0;
      row->handled = row->total = 0;
    } else {
      row->saved = e.counts.saved;
      row->present = e.counts.present;
      row->failed = e.counts.failed + e.counts.refused;
      request_done(*row, e.outcome);
    }
    rows_changed_ = true;
  }
  for (const auto& [id, counts] : taken.files) {
    run_files_ += counts.saved + counts.present + counts.failed + counts.refused;
    run_bytes_ += counts.bytes;
    if (RequestRow* row = row_of(id); row != nullptr && row->state == RequestRow::State::running) {
      row->saved += counts.saved;
      row->present += counts.present;
      row->failed += counts.failed + counts.refused;
      rows_changed_ = true;
    }
  }
  for (const quillaby::Activity& a : taken.activities) {
    if (RequestRow* row = row_of(a.request); row != nullptr) {
      // The request events of the batch come first: an ended request's
      // last activity is no longer what it does now.
      if (row->state == RequestRow::State::running) row->now = a.text;
      if (!a.name.empty()) row->name = a.name;
      if (!a.folder.empty()) row->folder = a.folder;
      rows_changed_ = true;
    }
  }
  if (latest_progress_) {
    const quillaby::Progress p = *latest_progress_;
    latest_progress_.reset();
    for (RequestRow& row : rows_) {
      if (row.id != progress_row_) continue;
      row.handled = p.count;
      row.total = p.total;
      row.part = p.part;
      row.page = p.page <= 0    ? ""
                 : p.window > 0 ? tr("{1} 番目の期間、{2} ページ", p.window, p.page)
                                : std::to_string(p.page);
      rows_changed_ = true;
    }
  }
  if (taken.budget) status_row_.show_budget(taken.budget->used, taken.budget->limit);
  if (taken.image && strip_) strip_->offer(*taken.image);
  if (taken.wait) {
    wait_ = taken.wait;
    show_wait(*taken.wait);
  }
  renumber_queue();
}

void GUI_class::show_wait(const quillaby::WaitEvent& wait) {
  if (wait.reason != quillaby::WaitEvent::Reason::hourly_limit) return end_limit_wait();
  limit_text_ = tr("1 時間あたりの上限に達しました。{1} に続けます。", clock_text(wait.until));
  limit_until_ = wait.until;
  info_bar_.show(limit_text_, wxICON_WARNING);
}

// The running request's row counts down the wait it is in (a page pause, a
// retry, the API's budget); whole seconds, rounded up, so it never reads 0
// while it still waits.
void GUI_class::show_wait_left(bool running) {
  long long left = 0;
  if (running && wait_) {
    const auto remaining = wait_->until - std::chrono::system_clock::now();
    if (remaining > std::chrono::system_clock::duration::zero())
      left = std::chrono::ceil<std::chrono::seconds>(remaining).count();
    else
      wait_.reset();
  }
  for (RequestRow& row : rows_) {
    const long long want = row.state == RequestRow::State::running ? left : 0;
    if (row.wait_left != want) {
      row.wait_left = want;
      rows_changed_ = true;
    }
  }
  if (rows_changed_) show_rows();
}

void GUI_class::end_limit_wait() {
  if (limit_text_.empty()) return;
  info_bar_.dismiss_if(limit_text_);
  limit_text_.clear();
}

void GUI_class::renumber_queue() {
  int position = 0;
  for (RequestRow& row : rows_) {
    if (row.state != RequestRow::State::queued) continue;
    if (row.position != ++position) {
      row.position = position;
      rows_changed_ = true;
    }
  }
}

// A request's end: its row's state, and the info bar for an ending that
// needs the user.
void GUI_class::request_done(RequestRow& row, const quillaby::RequestOutcome& outcome) {
  using K = quillaby::RequestOutcome::Kind;
  row.now.clear();
  switch (outcome.kind) {
    case K::finished:
    case K::no_results:
      row.state = RequestRow::State::done;
      if (row.total > 0) row.handled = row.total;
      break;
    case K::stopped:
      row.state = RequestRow::State::stopped;
      if (outcome.of > 0 || outcome.at > 0) {
        row.handled = outcome.at;
        row.total = outcome.of;
      }
      break;
    default:
      row.state = RequestRow::State::failed;
      break;
  }
  const auto open_settings_button = [this] {
    info_bar_.add_button(kInfoButton + 2, tr("設定を開く"), [this] {
      wxCommandEvent e;
      open_settings(e);
    });
  };
  switch (outcome.kind) {
    case K::finished:
    case K::stopped:
      return;  // told at the run's end
    case K::no_results:
      info_bar_.show(tr("「{1}」には何も見つかりませんでした。", row.name), wxICON_INFORMATION);
      break;
    case K::no_key:
      show_missing_key();
      break;
    case K::key_refused:
      info_bar_.show(tr("API キーが受け付けられませんでした。設定で確かめてください。"),
                     wxICON_ERROR);
      open_settings_button();
      break;
    case K::unreachable:
      info_bar_.show(tr("サービスに接続できません: {1}", outcome.detail), wxICON_ERROR);
      break;
    case K::hourly_limit:
      info_bar_.show(
          tr("1 時間あたりの上限に達しました。{1} に続けます。", clock_text(outcome.until)),
          wxICON_WARNING);
      break;
    case K::sign_in_invalid:
      info_bar_.show(tr("サインインが無効になりました。"), wxICON_WARNING);
      info_bar_.add_button(kInfoButton + 3, tr("サインイン…"), [this] {
        signed_in_ = false;
        wxCommandEvent e;
        sign_in_out(e);
      });
      break;
    case K::error:
      info_bar_.show(tr("エラーで終わりました: {1}", outcome.detail), wxICON_ERROR);
      break;
  }
  problem_shown_ = true;
}

// The list's empty state takes its place while there is no row: the text
// says what to type, and the list comes with the first request.
void GUI_class::show_rows() {
  if (!list_) return;
  list_->show(rows_);
  const bool empty = rows_.empty();
  if (empty_list_ && (empty_list_->IsShown() != empty || list_->IsShown() == empty)) {
    empty_list_->Show(empty);
    list_->Show(!empty);
    empty_list_->GetParent()->Layout();
  }
  rows_changed_ = false;
}

void GUI_class::tick() {
  try {
    const bool running = !quillaby::run_state().end_flag;
    if (stop_button_ && stop_button_->IsEnabled() != running) stop_button_->Enable(running);
    if (main_menu_ && main_menu_->IsEnabled(kBuildSite) == running)
      main_menu_->Enable(kBuildSite, !running);
    if (running && !was_running_) begin_run();
    apply_events();
    if (rows_changed_) show_rows();
    if (strip_) strip_->tick();
    // The title names the running request and how far it is.
    wxString title = "Quillaby";
    for (const RequestRow& row : rows_) {
      if (row.state != RequestRow::State::running || !running) continue;
      // The part of the file being fetched counts, so that the title moves
      // during one long transfer.
      const double done = static_cast<double>(row.handled) + std::clamp(row.part, 0.0, 1.0);
      const int percent =
          row.total > 0
              ? static_cast<int>(std::min(100.0, done * 100.0 / static_cast<double>(row.total)))
              : 0;
      title = to_wx(tr("[{1} %] {2} — Quillaby", percent, row.name));
    }
    if (frame_ && frame_->GetTitle() != title) frame_->SetTitle(title);
    if (!limit_text_.empty() && (!running || std::chrono::system_clock::now() >= limit_until_))
      end_limit_wait();
    show_wait_left(running);
    if (running) show_rate();
    if (!running && was_running_) run_ended();
    was_running_ = running;
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

// A run has begun (seen by the timer, or by the intake that started it: a
// short run may be over before the timer's next turn).
// The rows of the last sessions, finished or not; the unfinished ones are
// offered in the info bar.
void GUI_class::restore_rows() {
  std::vector<quillaby::PastRequest> unfinished;
  for (const quillaby::PastRequest& past : history_store_.entries()) {
    RequestRow row;
    row.id = static_cast<long long>(past.id);
    row.state = past.finished ? RequestRow::State::done : RequestRow::State::stopped;
    row.text = past.text;
    row.name = past.name.empty() ? past.text : past.name;
    row.kind = tr(kind_label(past.kind));
    row.mode = static_cast<int>(past.mode);
    row.folder = past.folder;
    row.saved = past.counts.saved;
    row.present = past.counts.present;
    row.failed = past.counts.failed + past.counts.refused;
    // What it handled is what became of its files.
    row.handled = row.saved + row.present + row.failed;
    if (past.finished) row.total = row.handled;
    rows_.push_back(row);
    if (!past.finished) unfinished.push_back(past);
  }
  if (unfinished.empty()) return;
  info_bar_.show(
      tr("前回の終わっていない依頼が {1} 件あります。", static_cast<long long>(unfinished.size())),
      wxICON_QUESTION);
  info_bar_.add_button(kInfoButton + 4, tr("実行する"), [this, unfinished] {
    for (const quillaby::PastRequest& past : unfinished) {
      history_store_.forget(past.id);
      take_in_as(quillaby::IntakePath::start, past.text, past.mode);
    }
  });
  info_bar_.add_button(kInfoButton + 5, tr("閉じる"), [this, unfinished] {
    for (const quillaby::PastRequest& past : unfinished) history_store_.forget(past.id);
  });
}

// A request in the mode it was made with, whatever the mode row shows.
void GUI_class::take_in_as(quillaby::IntakePath path, const std::string& text, quillaby::Mode mode,
                           const std::string& name) {
  const int chosen = mode_.exchange(static_cast<int>(mode));
  try {
    take_in(path, text, name);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
  mode_.store(chosen);
}

void GUI_class::begin_run() {
  was_running_ = true;
  first_run_row_ = rows_.size();
  run_started_ = std::chrono::steady_clock::now();
  run_files_ = run_bytes_ = 0;
  problem_shown_ = false;
  status_row_.begin_run();
  info_bar_.dismiss();
}

void GUI_class::show_rate() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run_started_).count();
  long long files_left = -1;
  for (const RequestRow& row : rows_) {
    if (row.state == RequestRow::State::running && row.total > 0)
      files_left = row.total - row.handled;
  }
  status_row_.show_rate(run_files_, run_bytes_, seconds, files_left);
}

void GUI_class::run_ended() {
  apply_events();
  show_rows();
  status_row_.clear_rate();
  if (frame_ && frame_->GetTitle() != "Quillaby") frame_->SetTitle("Quillaby");
  if (site_job_) {
    site_job_ = false;
    site_built();
    return;
  }
  if (albums_job_) {
    albums_job_ = false;
    // The dialog is modal: opened from here, the status timer would run
    // this again inside its loop.
    if (wxTheApp != nullptr) wxTheApp->CallAfter([this] { albums_listed(); });
    return;
  }
  if (problem_shown_) return;
  long long saved = 0, present = 0, failed = 0;
  const RequestRow* stopped = nullptr;
  for (std::size_t k = std::min(first_run_row_, rows_.size()); k < rows_.size(); ++k) {
    const RequestRow& row = rows_[k];
    saved += row.saved;
    present += row.present;
    failed += row.failed;
    if (row.state == RequestRow::State::stopped && row.handled > 0) stopped = &row;
  }
  const long long seconds = static_cast<long long>(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run_started_).count() + 0.5);
  std::string text;
  if (stopped != nullptr) {
    text = tr("{1} 件中 {2} 件で停止しました。もう一度「開始」すると続きから進みます。",
              stopped->total, stopped->handled);
  } else {
    text = tr("{1} 件保存、{2} 件失敗、{3} 件は既存 · {4} を {5} 秒で", saved, failed, present,
              bytes_text(run_bytes_), seconds);
  }
  info_bar_.show(text, wxICON_INFORMATION);
  info_bar_.add_button(kInfoButton, tr("フォルダーを開く"), [this] { open_download_folder(); });
  info_bar_.add_button(kInfoButton + 3, tr("閲覧用サイトを作る"), [this] { build_site(); });
  if (failed > 0) {
    info_bar_.add_button(kInfoButton + 1, tr("問題を表示"), [this] {
      if (log_) log_->set_problems_only(true);
    });
  }
  if (frame_ && !frame_->IsActive()) {
    notification_ = std::make_unique<wxNotificationMessage>("Quillaby", to_wx(text), frame_.get());
    notification_->AddAction(kOpenFolder, to_wx(tr("フォルダーを開く")));
    notification_->Bind(wxEVT_NOTIFICATION_MESSAGE_ACTION,
                        [this](wxCommandEvent&) { open_download_folder(); });
    notification_->Show(wxNotificationMessage::Timeout_Never);
  }
}

void GUI_class::show_missing_key() {
  info_bar_.show(tr("API キーがありません。設定で入れてください。"), wxICON_WARNING);
  info_bar_.add_button(kInfoButton + 2, tr("設定を開く"), [this] {
    wxCommandEvent e;
    open_settings(e);
  });
}

void GUI_class::request_asked(quillaby_app::RequestList::Ask ask, long long id) {
  using Ask = quillaby_app::RequestList::Ask;
  const auto found =
      std::find_if(rows_.begin(), rows_.end(), [id](const RequestRow& r) { return r.id == id; });
  if (found == rows_.end()) return;
  switch (ask) {
    case Ask::open:
      if (!found->folder.empty()) wxLaunchDefaultApplication(to_wx(found->folder));
      break;
    case Ask::again:
      take_in_as(quillaby::IntakePath::start, found->text.empty() ? found->name : found->text,
                 static_cast<quillaby::Mode>(found->mode));
      break;
    case Ask::problems:
      if (log_) log_->set_problems_only(true);
      break;
    case Ask::remove:
      // Only queued rows go; the run's lock decides whether it still is.
      if (found->state == RequestRow::State::queued &&
          quillaby::run_state().remove(static_cast<quillaby::RequestId>(id))) {
        history_store_.forget(static_cast<quillaby::RequestId>(id));
        rows_.erase(found);
        renumber_queue();
        show_rows();
      }
      break;
    case Ask::up:
    case Ask::down: {
      if (found->state != RequestRow::State::queued) break;
      const long by = ask == Ask::up ? -1 : 1;
      if (!quillaby::run_state().move(static_cast<quillaby::RequestId>(id), by)) break;
      // The queued rows take the queue's order; the others keep their places.
      std::vector<RequestRow> queued;
      for (const quillaby::QueuedRequest& q : quillaby::run_state().snapshot()) {
        const auto at = std::find_if(rows_.begin(), rows_.end(), [&](const RequestRow& r) {
          return r.id == static_cast<long long>(q.id);
        });
        if (at != rows_.end()) queued.push_back(*at);
      }
      std::size_t next = 0;
      for (RequestRow& row : rows_) {
        if (row.state == RequestRow::State::queued && next < queued.size()) row = queued[next++];
      }
      renumber_queue();
      show_rows();
      if (list_) list_->select_id(id);
      break;
    }
  }
}

void GUI_class::stop_posting() {
  drain_timer_.Stop();
  status_timer_.Stop();
  queue_.stop_posting();
}

void GUI_class::print_pending() {
  LogCopies out;
  for (const quillaby::QueuedCall& call : queue_.take()) {
    if (call.select == 1 || call.select == 4) out.add(call.text);
  }
  out.write(log_file_);
}

void GUI_class::show_drop_cue(bool on) {
  if (!log_ || !list_) return;
  // The areas that take the drop are outlined in the theme's highlight.
  const wxColour cue = on ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT) : wxNullColour;
  for (wxWindow* w : {static_cast<wxWindow*>(log_->text()), static_cast<wxWindow*>(list_.get())}) {
    w->SetBackgroundColour(on ? cue.ChangeLightness(180) : wxNullColour);
    w->Refresh();
  }
}

// --- Handlers ------------------------------------------------------------------

void GUI_class::Clicked(wxCommandEvent&) {
  try {
    const std::string input = text1_ ? text1_->GetValue().utf8_string() : std::string();
    remember_input(input);
    take_in(quillaby::IntakePath::start, input);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::take_in(quillaby::IntakePath path, const std::string& text,
                        const std::string& name) {
  // Changes made since the last run (the dialog, an editor) apply to this
  // one; a run under way keeps its settings and queues the text.
  quillaby::reread_settings_when_idle(*this);
  const bool was_idle = quillaby::run_state().end_flag;
  quillaby::intake(path, text, *this, name);
  if (was_idle && !was_running_) begin_run();
  if (stop_button_) stop_button_->Enable(!quillaby::run_state().end_flag);
}

void GUI_class::take_in_dropped(const std::string& data) {
  // A URI list: one address a line, comment lines starting with "#".
  std::size_t start = 0;
  int taken = 0;
  while (start < data.size() && taken < 1000) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = quillaby::trim(data.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    take_in(quillaby::IntakePath::drop, quillaby::dropped_url(line + "\r\n"));
    ++taken;
  }
}

void GUI_class::open_settings(wxCommandEvent&) {
  try {
    SettingsDialog dialog(frame_.get(), quillaby::settings_file());
    dialog.ShowModal();
    // What was written applies from now on while idle (the sign-in button
    // needs the new key), as it would at the next Start.
    if (dialog.wrote()) quillaby::reread_settings_when_idle(*this);
    if (!quillaby::settings().api_st.empty()) info_bar_.dismiss();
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
    remember_window_state();
    history_store_.save(quillaby::request_history_path());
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
    wxAboutDialogInfo info;
    info.SetName("Quillaby");
    info.SetVersion(to_wx(quillaby::kVersion));
    info.SetDescription(to_wx(tr("Quillaby ver{1}", quillaby::kVersion)));
    wxAboutBox(info, frame_.get());
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::focus_field() {
  if (!text1_) return;
  text1_->SetFocus();
  text1_->SelectAll();
}

void GUI_class::open_download_folder() {
  try {
    const std::string folder = download_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    wxLaunchDefaultApplication(to_wx(folder));
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::build_site() {
  try {
    if (!quillaby::run_state().end_flag) return;
    const std::string folder = download_folder();
    {
      std::lock_guard<std::mutex> hold(site_lock_);
      site_index_.clear();
    }
    mes(tr("{1} の閲覧用サイトを作ります。", folder), 1);
    // On the worker: reading the backup and making the images takes long,
    // and the window stays live (and Stop works) meanwhile.
    const bool started = start_own_job([this, folder](quillaby::Gui& gui) {
      if (quillaby::build_sites(folder, {}, gui) == 0) return;
      // The home page of the first site that has one: the folder's own,
      // or its first source's.
      for (const std::string& source : quillaby::site_sources(folder)) {
        std::error_code ignored;
        const std::string index = (std::filesystem::path(source) / "index.html").string();
        if (!std::filesystem::is_regular_file(index, ignored)) continue;
        std::lock_guard<std::mutex> hold(site_lock_);
        site_index_ = index;
        return;
      }
    });
    if (started) site_job_ = true;
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

bool GUI_class::start_own_job(std::function<void(quillaby::Gui&)> job) {
  if (!quillaby::start_job(std::move(job), *this)) return false;
  if (!was_running_) begin_run();
  if (stop_button_) stop_button_->Enable(true);
  return true;
}

void GUI_class::site_built() {
  std::string index;
  {
    std::lock_guard<std::mutex> hold(site_lock_);
    index = site_index_;
  }
  if (index.empty()) {
    info_bar_.show(tr("閲覧用サイトは作れませんでした。ログを見てください。"), wxICON_WARNING);
    return;
  }
  info_bar_.show(tr("閲覧用サイトができました: {1}", index), wxICON_INFORMATION);
  info_bar_.add_button(kInfoButton + 4, tr("開く"), [this, index] {
    try {
      wxLaunchDefaultApplication(to_wx(index));
    } catch (...) {
      QB_ERROR_MES(*this);
    }
  });
}

void GUI_class::show_keys() {
  wxMessageDialog box(frame_.get(), to_wx(tr("キーボードショートカット")), to_wx(tr("キー")), wxOK);
  box.SetExtendedMessage(
      to_wx(tr("Enter: 開始\nEsc: 停止\nCtrl+L, F6: 入力欄\nAlt+U, Alt+S, Alt+T, Alt+P: モード\n"
               "Ctrl+Shift+V: 貼る\nCtrl+O: ダウンロードフォルダー\nCtrl+,: 設定\n"
               "Delete: 待ちの依頼を取り除く\nAlt+↑, Alt+↓: 待ちの依頼を動かす\nF10: メニュー\n"
               "Ctrl+?: キーの一覧\nCtrl+Q, Ctrl+W: 閉じる") +
            std::string("\n") + tr("Ctrl+T: 最近の画像")));
  box.ShowModal();
}

void GUI_class::show_menu() {
  if (!menu_button_ || !main_menu_) return;
  menu_button_->PopupMenu(main_menu_.get(), 0, menu_button_->GetSize().y);
}

std::optional<quillaby::Session> GUI_class::refresh_sign_in_state() {
  std::optional<quillaby::Session> kept;
  try {
    kept = quillaby::load_token();
  } catch (...) {
    QB_ERROR_MES(*this);
  }
  signed_in_ = kept.has_value();
  user_name_ = kept ? kept->username : std::string();
  show_sign_in_state();
  return kept;
}

void GUI_class::show_sign_in_state() {
  if (sign_in_button_) {
    sign_in_button_->SetLabel(to_wx(signed_in_ ? user_name_ : tr("サインイン…")));
    if (panel_) panel_->Layout();
  }
  status_row_.show_who(
      to_wx(signed_in_ ? tr("{1} としてサインイン中", user_name_) : tr("サインインしていません")));
}

void GUI_class::sign_in_out(wxCommandEvent&) {
  try {
    if (signed_in_) {
      show_account_menu();
      return;
    }
    SignInDialog dialog(frame_.get());
    if (dialog.ShowModal() != wxID_OK || !dialog.session()) return;
    signed_in_ = true;
    user_name_ = dialog.session()->username;
    show_sign_in_state();
    mes(tr("{1} としてサインインしました。", dialog.session()->username), 1);
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::show_account_menu() {
  if (!sign_in_button_) return;
  wxMenu menu;
  // A run under way has the worker: the album list waits for its end, as
  // the browsable copy's build does.
  const bool idle = quillaby::run_state().end_flag;
  const struct {
    const char* label;
    bool enabled;
    std::function<void()> action;
  } items[] = {
      {quillaby::tr_noop("自分のアカウントをバックアップ"), true, [this] { back_up_account(); }},
      {quillaby::tr_noop("アルバムを選ぶ…"), idle, [this] { choose_albums(); }},
      {quillaby::tr_noop("アカウントのフォルダーを開く"), true,
       [this] {
         const std::filesystem::path folder = std::filesystem::path(download_folder()) / user_name_;
         std::error_code ignored;
         std::filesystem::create_directories(folder, ignored);
         wxLaunchDefaultApplication(to_wx(folder.string()));
       }},
      {quillaby::tr_noop("サインアウト…"), true, [this] { sign_out_asking(); }},
  };
  for (const auto& item : items) {
    wxMenuItem* entry = menu.Append(wxID_ANY, to_wx(tr(item.label)));
    menu.Bind(
        wxEVT_MENU, [action = item.action](wxCommandEvent&) { action(); }, entry->GetId());
    entry->Enable(item.enabled);
  }
  sign_in_button_->PopupMenu(&menu, 0, sign_in_button_->GetSize().y);
}

void GUI_class::back_up_account() {
  // The signed-in account is the user "me", whatever the mode row says.
  take_in_as(quillaby::IntakePath::start, "me", quillaby::Mode::user);
}

namespace {

// Keeps the first error reported while the albums are listed, for the info
// bar; every report still reaches the log.
class FirstErrorGui final : public quillaby::ForwardingGui {
 public:
  using ForwardingGui::ForwardingGui;
  void report(const quillaby::ErrorReport& r) noexcept override {
    try {
      std::lock_guard<std::mutex> hold(lock_);
      if (first_.empty()) first_ = r.message;
    } catch (...) {
    }
    ForwardingGui::report(r);
  }
  std::string first() {
    std::lock_guard<std::mutex> hold(lock_);
    return first_;
  }

 private:
  std::mutex lock_;
  std::string first_;
};

}  // namespace

void GUI_class::choose_albums() {
  try {
    {
      std::lock_guard<std::mutex> hold(albums_lock_);
      albums_.clear();
      albums_user_.clear();
      albums_error_.clear();
    }
    const bool started = start_own_job([this](quillaby::Gui& gui) {
      FirstErrorGui listing(gui);
      quillaby::load_session_for_run(listing);
      const std::optional<quillaby::Session> session = quillaby::current_session();
      std::vector<AlbumRow> rows;
      if (session) {
        for (const quillaby::AlbumFacts& a : quillaby::account_albums(*session, listing))
          rows.push_back({a.id, a.title, a.photos, a.videos, a.updated});
      }
      std::lock_guard<std::mutex> hold(albums_lock_);
      albums_ = std::move(rows);
      albums_user_ = session ? session->nsid : std::string();
      albums_error_ = session ? listing.first() : tr("サインインしていません");
    });
    if (started) albums_job_ = true;
  } catch (...) {
    QB_ERROR_MES(*this);
  }
}

void GUI_class::albums_listed() {
  std::vector<AlbumRow> albums;
  std::string user, error;
  {
    std::lock_guard<std::mutex> hold(albums_lock_);
    albums = albums_;
    user = albums_user_;
    error = albums_error_;
  }
  if (!error.empty()) {
    info_bar_.show(tr("アルバムの一覧を取得できませんでした: {1}", error), wxICON_ERROR);
    return;
  }
  // Stopped while listing: nothing to choose from, and nothing to say.
  if (albums.empty() && quillaby::run_stopped()) return;
  if (albums.empty()) {
    info_bar_.show(tr("このアカウントにはアルバムがありません。"), wxICON_INFORMATION);
    return;
  }
  // Each album is a request of its own, named by its title; an album's
  // address runs as an album whatever the mode row shows.
  for (const AlbumRow& album : ::choose_albums(frame_.get(), albums))
    take_in_as(quillaby::IntakePath::start, album_request_text(user, album), quillaby::Mode::user,
               album.title);
}

void GUI_class::sign_out_asking() {
  try {
    wxMessageDialog ask(frame_.get(), to_wx(tr("{1} からサインアウトしますか?", user_name_)),
                        to_wx(tr("サインアウト")), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    ask.SetYesNoLabels(to_wx(tr("サインアウト")), to_wx(tr("キャンセル")));
    if (ask.ShowModal() != wxID_YES) return;
    quillaby::forget_token();
    quillaby::set_current_session(std::nullopt);
    signed_in_ = false;
    user_name_.clear();
    show_sign_in_state();
    mes(tr("サインアウトしました。"), 1);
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
