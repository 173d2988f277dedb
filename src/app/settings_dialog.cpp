#include "app/settings_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <sstream>
#include <utility>
#include <vector>

#include "account/sign_in.h"
#include "account/token_store.h"
#include "app/sign_in_dialog.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/sizes.h"
#include "run/workdir.h"

namespace {

using quillaby::tr;

wxString ja(const char* utf8) { return wxString::FromUTF8(utf8); }
wxString ja(const std::string& utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

// Seconds as the file writes them: "2.5", whatever the desktop's locale.
std::string seconds_text(double seconds) {
  // The stream keeps its default of six significant digits, so 2.5 gives "2.5" and 3 gives "3".
  // The largest limit used here is 86400, and a value such as 86399.5 still fits exactly; a limit
  // of a million would come out as "1e+06".
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << seconds;
  return out.str();
}

// Reads the number at the start of the text and ignores what follows, so "2.5 s" gives 2.5. Empty
// text or text with no number gives `fallback`, which is how an unset page_wait comes to show 5.
double seconds_of(const std::string& text, double fallback) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double v = 0;
  return in >> v ? v : fallback;
}

// Relies on add_page() having given the page its sizer; a window made elsewhere may return null
// here.
wxSizer* page_sizer(wxWindow* page) { return page->GetSizer(); }

// Whether two values of a word key mean the same to the reader: it takes
// "xmp, json" as it takes "json,xmp".
bool same_meaning(const quillaby::SettingKey& key, const std::string& a, const std::string& b) {
  quillaby::Settings x, y;
  try {
    quillaby::parse_setting(key, a, x);
    quillaby::parse_setting(key, b, y);
  } catch (const quillaby::ParseError&) {
    return false;
  }
  if (key.flags != nullptr)
    return x.*key.flags->first == y.*key.flags->first &&
           x.*key.flags->second == y.*key.flags->second;
  if (key.number != nullptr) return x.*key.number == y.*key.number;
  return key.text != nullptr && x.*key.text == y.*key.text;
}

// `text` broken into lines no wider than `width` in `control`'s font.
// wxStaticText::Wrap breaks only at spaces, and Japanese has none: here a
// line may also break before a wide character (but not before a closing
// mark, which stays with what it closes) and after one.
wxString wrapped(const wxWindow& control, const wxString& text, int width) {
  // The full-width comma, full stop, closing brackets and their like, which must not begin a line.
  const wxString closing(L"\u3001\u3002\u300d\u300f\u3011\uff09\uff0c\uff0e");
  // Code points from 0x2E80 up include the CJK radicals, kana, ideographs and full-width forms;
  // Latin text lies below.
  const auto wide = [](wxUniChar c) { return c.GetValue() >= 0x2E80; };
  wxString out, line;
  std::size_t cut = 0;  // where `line` may break; 0: nowhere yet
  for (const wxUniChar c : text) {
    // A wide character allows a break before itself unless it is a closing mark; a narrow one
    // allows it only after a wide one. For "日本。A", 本 sets cut to 1, the full stop leaves it at 1,
    // and A sets it to 3. The test must run before `c` is appended, because it looks at the last
    // character so far and `cut` counts only what precedes `c`.
    if (!line.empty() && (wide(c) ? closing.Find(c) == wxNOT_FOUND : wide(line.Last())))
      cut = line.length();
    line += c;
    // After a space the break falls behind it, so the space ends the upper line, where Trim()
    // removes it.
    if (c == ' ') cut = line.length();
    // Checked after every character, so the line is cut as soon as it grows too wide. With no
    // break found yet, a long word or address simply runs past `width` until one turns up.
    if (cut > 0 && control.GetTextExtent(line).x > width) {
      out += line.Left(cut).Trim() + "\n";
      // `cut` was the latest possible break, so the part carried over holds none and the search
      // starts again from 0.
      line = line.Mid(cut);
      cut = 0;
    }
  }
  return out + line;
}

constexpr int kGap = 6;

// A choice or a number changes with the wheel only once it has the focus:
// otherwise the wheel scrolls the page under the pointer, as it does
// everywhere else on the page, and a value is never changed in passing.
void wheel_only_with_focus(wxWindow* control) {
  control->Bind(wxEVT_MOUSEWHEEL, [control](wxMouseEvent& e) {
    if (control->HasFocus()) return e.Skip();
    if (wxWindow* page = control->GetParent()) page->GetEventHandler()->ProcessEvent(e);
  });
}

// The folder files go to, as the program will use it: a relative one is
// taken from the working folder.
wxString resolved_folder(const wxString& typed) {
  wxString v = typed;
  const std::string text = v.Trim().Trim(false).utf8_string();
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::absolute(text.empty() ? "." : text, ec).lexically_normal();
  return wxString::FromUTF8(ec ? text : folder.string());
}

}  // namespace

SettingsDialog::SettingsDialog(wxWindow* parent, const std::string& path)
    : wxDialog(parent, wxID_ANY, ja(tr("設定")), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      file_(quillaby::SettingsFile::load(path, quillaby::setting_example())) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  book_ = new wxNotebook(this, wxID_ANY);
  top->Add(book_, 1, wxEXPAND | wxALL, kGap);

  build_save_page();
  build_search_page();
  build_place_page();
  build_folder_page();
  build_processing_page();
  build_account_page();
  build_network_page();
  align_rows();

  wxStdDialogButtonSizer* buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL);
  // GTK labels its stock buttons in the process's locale, not in the
  // program's language: under LANG=C the Japanese dialog read "Cancel".
  if (wxButton* cancel = buttons->GetCancelButton(); cancel != nullptr)
    cancel->SetLabel(ja(tr("キャンセル")));
  top->Add(buttons, 0, wxEXPAND | wxALL, kGap);
  SetSizer(top);
  first_size();
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent&) { on_ok(); }, wxID_OK);

  // What each control shows now: OK writes only what differs from it.
  for (Field& f : fields_) f.shown = f.get();

  // Nothing can be searched without a key: start where it goes.
  if (api_ != nullptr && api_->GetValue().Trim().Trim(false).empty()) {
    book_->SetSelection(account_page_);
    api_->SetFocus();
  }
}

// Tall enough for the tallest page to show whole, as far as the screen
// allows (on a 1280 x 800 screen it does): a page then scrolls only on a
// smaller screen, or when the user makes the dialog smaller.
void SettingsDialog::first_size() {
  wxSize tallest(FromDIP(640), 0);
  for (std::size_t p = 0; p < book_->GetPageCount(); ++p)
    tallest.IncTo(book_->GetPage(p)->GetSizer()->GetMinSize());
  for (std::size_t p = 0; p < book_->GetPageCount(); ++p) book_->GetPage(p)->SetMinSize(tallest);
  Fit();
  for (std::size_t p = 0; p < book_->GetPageCount(); ++p)
    book_->GetPage(p)->SetMinSize(wxDefaultSize);
  const wxRect screen = wxGetClientDisplayRect();
  SetSize(std::min(GetSize().x, screen.width), std::min(GetSize().y, screen.height));
}

wxWindow* SettingsDialog::add_page(const char* title) {
  auto* page = new wxScrolledWindow(book_, wxID_ANY);
  // A horizontal rate of 0 turns sideways scrolling off; tall pages scroll vertically in steps of
  // 10 pixels.
  page->SetScrollRate(0, 10);
  page->SetSizer(new wxBoxSizer(wxVERTICAL));
  book_->AddPage(page, ja(title));
  return page;
}

// Gives the text a control starts from: the file's value if it is there and passes the check,
// otherwise the default, and an empty string for an unknown key. A rejected value therefore shows
// as the default, and as the snapshot is taken from the control, OK leaves the file's own text
// alone until the user changes that control.
std::string SettingsDialog::current(const char* section, const char* name) const {
  const quillaby::SettingKey* key = quillaby::find_setting_key(section, name);
  std::string value;
  if (key == nullptr) return value;
  if (file_.value(*key, value)) {
    try {
      quillaby::check_setting_value(*key, value);
      return value;
    } catch (const quillaby::ParseError&) {
      // The reader would not use it either.
    }
  }
  return quillaby::setting_default(*key);
}

// Text that does not start with a number, the empty string included, counts as 0.
long long SettingsDialog::current_number(const char* section, const char* name) const {
  return std::strtoll(current(section, name).c_str(), nullptr, 10);
}

// `get` is called again and again, for the snapshot and at each write, so it must read the control
// live and not a value captured while building. An unknown key is skipped without a field. Bind
// everything before the constructor takes its snapshot, or `shown` stays nullopt and the field
// counts as changed.
void SettingsDialog::bind(const char* section, const char* name, wxWindow* control,
                          std::function<std::optional<std::string>()> get) {
  const quillaby::SettingKey* key = quillaby::find_setting_key(section, name);
  if (key == nullptr) return;
  // The window name carries the section for advanced keys only: `retries` becomes
  // "advanced.retries" while `api` stays "api".
  const std::string advanced = std::string(key->section) == "advanced" ? "advanced." : "";
  control->SetName(advanced + key->name);
  fields_.push_back(Field{key, std::move(get), std::nullopt});
}

// Matches on the name alone and returns the first hit, whatever its section. The result points
// into fields_, so don't hold it across a bind(), which appends there.
const SettingsDialog::Field* SettingsDialog::field(const char* name) const {
  for (const Field& f : fields_)
    if (std::string(f.key->name) == name) return &f;
  return nullptr;
}

void SettingsDialog::note(wxWindow* page, const char* text) {
  auto* label = new wxStaticText(page, wxID_ANY, ja(text));
  label->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
  label->SetLabel(wrapped(*label, label->GetLabel(), FromDIP(560)));
  page_sizer(page)->Add(label, 0, wxLEFT | wxRIGHT | wxBOTTOM, kGap);
}

void SettingsDialog::heading(wxWindow* page, const char* text) {
  auto* label = new wxStaticText(page, wxID_ANY, ja(text));
  label->SetFont(label->GetFont().Bold());
  // GTK takes the bold font only once the label is shown: its size so far
  // is the regular text's.
  label->SetMinSize(label->GetTextExtent(label->GetLabel()));
  page_sizer(page)->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, kGap * 2);
}

wxStaticText* SettingsDialog::row_label(wxWindow* page, const char* label) {
  auto* text = new wxStaticText(page, wxID_ANY, ja(label));
  row_labels_.push_back(text);
  return text;
}

// A row: the label, then the control.
void SettingsDialog::add_row(wxWindow* page, const char* label, wxWindow* control) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(row_label(page, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  row->Add(control, 1, wxALIGN_CENTER_VERTICAL);
  page->GetSizer()->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kGap * 2);
}

// The rows' labels of a page as wide as its widest: labels and fields stand
// in two columns, each field starting where the others do.
void SettingsDialog::align_rows() {
  for (std::size_t p = 0; p < book_->GetPageCount(); ++p) {
    const wxWindow* page = book_->GetPage(p);
    int widest = 0;
    for (const wxStaticText* label : row_labels_)
      if (label->GetParent() == page) widest = std::max(widest, label->GetBestSize().x);
    for (wxStaticText* label : row_labels_)
      if (label->GetParent() == page) label->SetMinSize(wxSize(widest, -1));
  }
}

wxCheckBox* SettingsDialog::flag(wxWindow* page, const char* name, const char* label,
                                 const char* help, const char* section) {
  auto* box = new wxCheckBox(page, wxID_ANY, ja(label));
  box->SetValue(current_number(section, name) == 1);  // a flag is on only at 1
  page_sizer(page)->Add(box, 0, wxLEFT | wxRIGHT | wxTOP, kGap * 2);
  if (help != nullptr) note(page, help);
  bind(section, name, box,
       [box]() -> std::optional<std::string> { return box->GetValue() ? "1" : "0"; });
  return box;
}

void SettingsDialog::choice(wxWindow* page, const char* name, const char* label, const char* help) {
  const quillaby::SettingKey* key = quillaby::find_setting_key("config", name);
  auto* control = new wxChoice(page, wxID_ANY);
  for (const quillaby::SettingChoice& item : key->choices) control->Append(ja(tr(item.label)));
  const long long v = current_number("config", name);
  control->SetSelection(
      v >= 0 && v < static_cast<long long>(key->choices.size()) ? static_cast<int>(v) : 0);
  add_row(page, label, control);
  note(page, help);
  wheel_only_with_focus(control);
  bind("config", name, control, [control]() -> std::optional<std::string> {
    return std::to_string(control->GetSelection());
  });
}

void SettingsDialog::options(wxWindow* page, const char* name, const char* label,
                             const char* help) {
  const quillaby::SettingKey* key = quillaby::find_setting_key("advanced", name);
  const std::string now = current("advanced", name);
  auto* control = new wxChoice(page, wxID_ANY);
  std::vector<std::optional<std::string>> values;
  int shown = 0;
  for (const quillaby::SettingChoice& item : key->choices) {
    if (same_meaning(*key, item.wire, now)) shown = static_cast<int>(values.size());
    control->Append(ja(tr(item.label)));
    values.push_back(*item.wire == '\0' ? std::nullopt : std::optional<std::string>(item.wire));
  }
  control->SetSelection(shown);
  wheel_only_with_focus(control);
  add_row(page, label, control);
  note(page, help);
  bind("advanced", name, control,
       [control, values]() { return values[static_cast<std::size_t>(control->GetSelection())]; });
}

void SettingsDialog::word_set(wxWindow* page, const char* name, const char* label,
                              const char* help) {
  const quillaby::SettingKey* key = quillaby::find_setting_key("advanced", name);
  quillaby::Settings now;
  try {
    quillaby::parse_setting(*key, current("advanced", name), now);
  } catch (const quillaby::ParseError&) {
    // current() gives only values the reader takes.
  }
  heading(page, label);
  std::vector<std::pair<wxCheckBox*, const char*>> boxes;
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  for (const quillaby::SettingWord& w : key->words) {
    auto* box = new wxCheckBox(page, wxID_ANY, ja(tr(w.label)));
    box->SetValue(now.*w.flag);
    row->Add(box, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap * 2);
    boxes.emplace_back(box, w.word);
  }
  page_sizer(page)->Add(row, 0, wxLEFT | wxRIGHT | wxTOP, kGap * 2);
  note(page, help);
  bind("advanced", name, boxes.front().first, [boxes]() -> std::optional<std::string> {
    std::string words;
    for (const auto& [box, word] : boxes)
      if (box->GetValue()) words += (words.empty() ? "" : ",") + std::string(word);
    if (words.empty()) return std::nullopt;
    return words;
  });
}

void SettingsDialog::number(wxWindow* page, const char* section, const char* name,
                            const char* label, const char* help) {
  const quillaby::SettingKey* key = quillaby::find_setting_key(section, name);
  const int low = static_cast<int>(key->low), high = static_cast<int>(key->high);
  auto* control = new wxSpinCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxSP_ARROW_KEYS, low, high);
  control->SetValue(
      static_cast<int>(std::clamp<long long>(current_number(section, name), low, high)));
  wheel_only_with_focus(control);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(row_label(page, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  row->Add(control, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  row->Add(new wxStaticText(page, wxID_ANY, ja(tr("({1}〜{2})", low, high))), 0,
           wxALIGN_CENTER_VERTICAL);
  page_sizer(page)->Add(row, 0, wxLEFT | wxRIGHT | wxTOP, kGap * 2);
  note(page, help);
  bind(section, name, control,
       [control]() -> std::optional<std::string> { return std::to_string(control->GetValue()); });
}

void SettingsDialog::seconds(wxWindow* page, const char* name, const char* label, double most,
                             const char* help) {
  auto* control =
      new wxSpinCtrlDouble(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxSP_ARROW_KEYS, 0, most, seconds_of(current("advanced", name), 0), 0.5);
  control->SetDigits(1);
  wheel_only_with_focus(control);
  add_row(page, label, control);
  note(page, help);
  bind("advanced", name, control,
       [control]() -> std::optional<std::string> { return seconds_text(control->GetValue()); });
}

wxTextCtrl* SettingsDialog::text(wxWindow* page, const char* section, const char* name,
                                 const char* label, const char* help, long style) {
  auto* control = new wxTextCtrl(page, wxID_ANY, ja(current(section, name)), wxDefaultPosition,
                                 wxDefaultSize, style);
  add_row(page, label, control);
  note(page, help);
  // The text fields in "advanced" are the four service addresses. For those, an emptied field
  // removes the key; an emptied config field, such as the API key, is stored as an empty value.
  const bool address = std::string(section) == "advanced";
  bind(section, name, control, [control, address]() -> std::optional<std::string> {
    wxString v = control->GetValue();
    // Trim() changes the string in place, first at the right end and then at the left. It works on
    // the copy `v`, so the field keeps showing what was typed.
    const std::string value = v.Trim().Trim(false).utf8_string();
    // An address left empty gives back the default.
    if (address && value.empty()) return std::nullopt;
    return value;
  });
  return control;
}

void SettingsDialog::folder(wxWindow* page, const char* label, const char* help) {
  auto* control =
      new wxDirPickerCtrl(page, wxID_ANY, ja(current("config", "down_folder")), ja(label),
                          wxDefaultPosition, wxDefaultSize, wxDIRP_USE_TEXTCTRL);
  add_row(page, label, control);
  note(page, help);
  auto* resolved = new wxStaticText(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
  resolved->SetName("resolved_folder");
  page_sizer(page)->Add(resolved, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kGap * 2);
  const auto show = [control, resolved] {
    const wxString typed =
        control->GetTextCtrl() != nullptr ? control->GetTextCtrl()->GetValue() : control->GetPath();
    const wxString text = ja(tr("保存先のフォルダー: {1}", resolved_folder(typed).utf8_string()));
    resolved->SetLabel(text);
    resolved->SetToolTip(text);
  };
  show();
  control->Bind(wxEVT_DIRPICKER_CHANGED, [show](wxFileDirPickerEvent& e) {
    show();
    e.Skip();
  });
  if (control->GetTextCtrl() != nullptr)
    control->GetTextCtrl()->Bind(wxEVT_TEXT, [show](wxCommandEvent& e) {
      show();
      e.Skip();
    });
  bind("config", "down_folder", control, [control]() -> std::optional<std::string> {
    // The text as typed or picked: the picker itself would make a relative
    // folder absolute.
    wxString v =
        control->GetTextCtrl() != nullptr ? control->GetTextCtrl()->GetValue() : control->GetPath();
    std::string value = v.Trim().Trim(false).utf8_string();
    // Names are appended to the folder directly, so it ends with "/".
    if (!value.empty() && value.back() != '/') value += '/';
    return value;
  });
}

void SettingsDialog::page_wait(wxWindow* page) {
  const std::string now = current("advanced", "page_wait");
  auto* set = new wxCheckBox(page, wxID_ANY, ja(tr("ページの間で待つ時間を決める（秒）")));
  auto* control =
      new wxSpinCtrlDouble(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxSP_ARROW_KEYS, 0, 86400, seconds_of(now, 5), 0.5);
  control->SetDigits(1);
  wheel_only_with_focus(control);
  set->SetValue(!now.empty());
  control->Enable(!now.empty());
  set->Bind(wxEVT_CHECKBOX, [set, control](wxCommandEvent&) { control->Enable(set->GetValue()); });
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(set, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  row->Add(control, 0, wxALIGN_CENTER_VERTICAL);
  page_sizer(page)->Add(row, 0, wxLEFT | wxRIGHT | wxTOP, kGap * 2);
  note(page, tr("決めないときは、1ページに少なくとも5秒かけます。0 で待ちません。"));
  bind("advanced", "page_wait", set, [set, control]() -> std::optional<std::string> {
    if (!set->GetValue()) return std::nullopt;
    return seconds_text(control->GetValue());
  });
}

void SettingsDialog::build_save_page() {
  wxWindow* page = add_page(tr("保存"));
  heading(page, tr("サイズ"));
  note(page, tr("保存する大きさを選びます。「一番大きいサイズだけ」がオンのときは使われません。"));
  auto* grid = new wxGridSizer(3, kGap, kGap * 2);
  // Largest first, from the table of sizes; 3k to 6k sit apart from the
  // other sizes in the file (a file may lack them) but not here.
  using quillaby::PhotoSize;
  for (const PhotoSize* size : quillaby::sizes_by(&PhotoSize::dialog_rank)) {
    const char* name = size->key.data();
    auto* box = new wxCheckBox(page, wxID_ANY, ja(tr(size->dialog_label)));
    box->SetValue(current_number("config", name) == 1);
    grid->Add(box);
    size_boxes_.push_back(box);
    bind("config", name, box,
         [box]() -> std::optional<std::string> { return box->GetValue() ? "1" : "0"; });
  }
  page_sizer(page)->Add(grid, 0, wxALL, kGap * 2);
  wxCheckBox* largest = flag(page, "max_size", tr("一番大きいサイズだけ保存する"),
                             tr("写真ごとに、用意されている一番大きいサイズだけを保存します。"));
  // The boxes say what is saved: while only the largest is, they are not used.
  const auto grey = [this, largest] {
    for (wxCheckBox* box : size_boxes_) box->Enable(!largest->GetValue());
  };
  grey();
  largest->Bind(wxEVT_CHECKBOX, [grey](wxCommandEvent& e) {
    grey();
    e.Skip();
  });
  choice(page, "media", tr("写真と動画"),
         tr("どちらを保存するかです。動画は動画ファイルとして保存されます。"));
}

void SettingsDialog::build_search_page() {
  wxWindow* page = add_page(tr("検索"));
  choice(page, "sort", tr("並び順"), tr("検索結果を取得する順番です。"));
  choice(page, "style", tr("スタイル"), tr("写真のスタイルで絞り込みます。"));
  choice(page, "color", tr("色"), tr("写真の色で絞り込みます。"));
  choice(page, "orientation", tr("向き"), tr("写真の向きで絞り込みます。"));
  choice(page, "license", tr("ライセンス"), tr("写真のライセンスで絞り込みます。"));
  choice(page, "radio_check", tr("開いたときのモード"),
         tr("ウィンドウを開いたときに選ばれているモードです。"));
}

// Apart from the search page, so that no page is taller than a small
// screen shows.
void SettingsDialog::build_place_page() {
  wxWindow* page = add_page(tr("地名"));
  text(page, "config", "yahoo_api_key", tr("Yahoo! アプリケーション ID"),
       tr("地名モードで、地名を緯度と経度にするのに使います。"));
  choice(page, "yahoo_api_type", tr("問い合わせ方"), tr("地名を調べるサービスの種類です。"));
  choice(page, "yahoo_api_category", tr("種類"), tr("コンテンツジオコーダで探すものです。"));
}

void SettingsDialog::build_folder_page() {
  wxWindow* page = add_page(tr("フォルダー"));
  folder(page, tr("保存先"),
         tr("ファイルはこのフォルダーに保存されます。相対パスは作業フォルダーからです。"));
  flag(page, "make_folder", tr("検索ごとにフォルダーを分ける"),
       tr("検索した言葉の名前のフォルダーを作り、その中に保存します。"));
  number(page, "config", "start_page", tr("最初のページ"),
         tr("結果のページ（1ページ500件）の何ページ目から取得するかです。"));
  number(page, "config", "end_page", tr("最後のページ"), tr("0 なら最後のページまで取得します。"));
  flag(page, "incremental", tr("前に取得した検索は、新しい分だけ取得する"),
       tr("最後まで終えた検索をもう一度するときは、それ以降に投稿された写真だけを問い合わせます。"
          "止めた検索は止めたところから続けます。オフにすると毎回すべてを調べます。"),
       "advanced");
  flag(page, "site", tr("バックアップの閲覧用サイトを作る"),
       tr("アカウントのバックアップの終わりに、ブラウザーで開ける閲覧用のページ（index.html と "
          "site/）を更新します。"),
       "advanced");
  flag(page, "mirror_removals", tr("サービスで消した写真を、バックアップからも取り除く"),
       tr("注意: オンにすると、自分のアカウントのバックアップで、サービスから消えた写真のファイルを"
          "「removed/日付」のフォルダーに移します（消しはしません）。一覧が最後まで取れ、"
          "数がサービスと合い、エラーのない実行のときだけです。一度に多く消えたときは確かめます。"),
       "advanced");
}

void SettingsDialog::build_processing_page() {
  wxWindow* page = add_page(tr("処理"));
  flag(page, "hash_sqlite", tr("重複を削除する"),
       tr("前に保存したものと同じ内容のファイルを削除します（hash.db に記録します）。"));
  flag(page, "hash_sqlite_auto_del", tr("実行のたびに重複の記録を空にする"),
       tr("オンにすると、重複は一回の実行の中でだけ調べられます。"));
  flag(page, "exif", tr("JPEG に題名・タグ・説明・投稿者を書き込む"),
       tr("保存した JPEG ファイルに EXIF ツールで書き込みます。"));
  flag(page, "time_fix", tr("ファイルの日時を撮影日時にする"),
       tr("保存したファイルの更新日時を、写真の撮影日時に合わせます。"));
  choice(page, "wget", tr("取得のしかた"),
         tr("ファイルを取得する方法です。wget は別にインストールが必要です。"));
  options(
      page, "metadata", tr("写真の情報のファイル"),
      tr("写真ごとに題名・説明・タグ・日付・投稿者などを書いたファイルを、保存したファイルの隣に"
         "置きます。JSON は「写真ID.json」、XMP は画像や動画ごとの「ファイル名.xmp」"
         "（写真管理ソフトが読みます）です。"));
  options(page, "safe_search", tr("ほかの人の写真の検索の安全性"),
          tr("検索に含める写真の安全性のレベルです。自分のアカウントはいつもすべてのレベルを"
             "取得します。"));
  word_set(page, "social", tr("写真ごとに問い合わせる情報"),
           tr("コメント・メモ・写っている人・お気に入りにした人を、写真ごとに問い合わせて JSON "
              "の情報ファイルに書きます（metadata に JSON が要ります）。一時間に 3,600 回までの"
              "問い合わせなので、写真が多いと時間がかかります。アカウントのバックアップにおすすめで"
              "す。"));
  heading(page, tr("表示"));
  flag(page, "mes_clear", tr("停止したらログを消す"),
       tr("停止で検索が終わったときにログを空にします。"));
  options(page, "language", tr("言語"),
          tr("ウィンドウとログの言語です。ウィンドウの文字は次に起動したときに変わります。"));
}

void SettingsDialog::build_account_page() {
  account_page_ = static_cast<int>(book_->GetPageCount());
  wxWindow* page = add_page(tr("アカウント"));
  api_ = text(page, "config", "api", tr("API キー"), tr("検索に必要です。"));
  note(page, tr("API キーは Flickr の「App Garden」(https://www.flickr.com/services/apps/create/) "
                "で申し込むと取得できます。"));
  const char* const garden = "https://www.flickr.com/services/apps/create/";
  auto* link = new wxHyperlinkCtrl(page, wxID_ANY, garden, garden);
  link->SetName("app_garden");
  page_sizer(page)->Add(link, 0, wxLEFT | wxRIGHT | wxBOTTOM, kGap * 2);
  text(page, "config", "api_secret", tr("API シークレット"),
       tr("API キーと一緒に発行されます。サインインに使います。"), wxTE_PASSWORD);
  sign_in_area_ = new wxBoxSizer(wxHORIZONTAL);
  page_sizer(page)->Add(sign_in_area_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kGap * 2);
  sign_in_control(page);
}

void SettingsDialog::sign_in_control(wxWindow* page) {
  sign_in_ = new wxButton(page, wxID_ANY, ja(tr("サインイン…")));
  sign_in_->SetName("sign_in");
  // A failure's text may be long: the line keeps the page's width, and its
  // tip shows the whole.
  account_line_ = new wxStaticText(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  account_line_->SetName("account");
  sign_in_area_->Add(sign_in_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap * 2);
  sign_in_area_->Add(account_line_, 1, wxALIGN_CENTER_VERTICAL);
  note(page, tr("サインインすると、このアカウントに見える非公開の写真も取得できます。"
                "サインインとサインアウトは OK を待たずにすぐ行われます。"));
  sign_in_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_sign_in_out(); });
  // The button and the line must exist by now, since a failure is reported through say(). In that
  // case account_ stays empty and the button still offers to sign in.
  try {
    account_ = quillaby::load_token();
  } catch (const std::exception& e) {
    say(e.what());
    // Going on to show_account() would replace the error with the plain "not signed in" text.
    return;
  }
  show_account();
}

void SettingsDialog::say(const std::string& text) {
  account_line_->SetLabel(ja(text));
  account_line_->SetToolTip(ja(text));
}

// account_ alone decides what is shown here and which way on_sign_in_out() goes, so call this
// after every change to it.
void SettingsDialog::show_account() {
  sign_in_->SetLabel(ja(account_ ? tr("サインアウト") : tr("サインイン…")));
  say(account_ ? tr("{1} としてサインインしています。", account_->username)
               : tr("サインインしていません。"));
  // The two button labels differ in length, so the row is laid out again to give the button its
  // new width.
  sign_in_->GetParent()->Layout();
}

void SettingsDialog::on_sign_in_out() {
  try {
    if (account_) {
      // The stored token goes first. If that throws, the session and account_ are untouched and
      // the line shows the error, with the button still offering to sign out.
      quillaby::forget_token();
      quillaby::set_current_session(std::nullopt);
      account_.reset();
      show_account();
      return;
    }
    // The key and secret the fields show, written or not: asking the user to
    // press OK and open the dialog again first would only cost a detour.
    const Field* key = field("api");
    const Field* secret = field("api_secret");
    // Both fields were bound in build_account_page(), so the lookups find them. Their getters trim
    // the text, so a key made only of spaces counts as missing.
    const std::string consumer_key = key->get().value_or("");
    const std::string consumer_secret = secret->get().value_or("");
    if (consumer_key.empty() || consumer_secret.empty()) {
      say(tr("サインインには API キーと API シークレットが要ります。"));
      return;
    }
    SignInDialog dialog(this, quillaby::OAuthKeys{consumer_key, consumer_secret, "", ""});
    // Cancelling, or closing without a session, leaves the account and the file as they were.
    if (dialog.ShowModal() != wxID_OK || !dialog.session()) return;
    account_ = dialog.session();
    show_account();
  } catch (const std::exception& e) {
    say(e.what());
    return;
  }
  // A try of its own, because the sign-in has already succeeded and is already shown: a failure to
  // write must say so and not look like a failed sign-in.
  try {
    // The token works only with the key it was given to: the key and secret
    // are kept now, whatever becomes of the other changes.
    write([](const Field& f) {
      return std::string(f.key->name) == "api" || std::string(f.key->name) == "api_secret";
    });
  } catch (const std::exception& e) {
    say(tr("サインインしましたが、API キーとシークレットを書き込めませんでした: {1}", e.what()));
  }
}

void SettingsDialog::build_network_page() {
  wxWindow* page = add_page(tr("通信"));
  number(page, "advanced", "connections", tr("同時に取得するファイルの数"),
         tr("1 なら一つずつ取得します。保存されるファイルは同じです。"));
  number(
      page, "advanced", "retries", tr("再試行の回数"),
      tr("接続の失敗や時間切れなど、一時的な失敗のあとに試し直す回数です。0 で試し直しません。"));
  seconds(page, "retry_wait", tr("再試行までの秒数"), 600,
          tr("一回目の再試行までの待ち時間です。次からは倍になります。"));
  page_wait(page);
  number(page, "advanced", "max_image_mb", tr("画像の上限（MiB）"),
         tr("これより大きい画像は保存しません。"));
  number(page, "advanced", "max_video_mb", tr("動画の上限（MiB）"),
         tr("これより大きい動画は保存しません。"));
  number(page, "advanced", "min_free_mb", tr("残す空き容量（MiB）"),
         tr("ディスクの空きがこれを下回るなら、保存をやめます。"));
  heading(page, tr("接続先"));
  note(page, tr("ふつうは変えません。空にすると元に戻ります。"));
  text(page, "advanced", "api_base", "API", tr("検索の問い合わせ先です。"));
  text(page, "advanced", "web_base", tr("ウェブ"), tr("動画のアドレスに使います。"));
  text(page, "advanced", "static_base", tr("画像"), tr("{farm} はファームの番号になります。"));
  text(page, "advanced", "geocoder_base", tr("ジオコーダ"), tr("地名の問い合わせ先です。"));
}

// Writes the changed fields that `which` accepts; the others keep their snapshot and stay pending
// for a later OK. Exceptions from file_ go to the caller, which reports them.
void SettingsDialog::write(const std::function<bool(const Field&)>& which) {
  std::vector<std::pair<Field*, std::optional<std::string>>> written;
  for (Field& f : fields_) {
    if (!which(f)) continue;
    const std::optional<std::string> value = f.get();
    // The comparison is between optionals, so nullopt and an empty string differ: one removes the
    // key, the other stores an empty value.
    if (value == f.shown) continue;
    if (value) {
      file_.set(*f.key, *value);
    } else {
      file_.remove(*f.key);
    }
    written.emplace_back(&f, value);
  }
  // wrote_ is only ever raised here, so a write made by signing in still counts if a later OK
  // finds nothing to save.
  if (file_.save()) wrote_ = true;
  // Snapshots move forward only after save() has returned. If `retries` goes from "3" to "5" and
  // saving throws, `shown` is still "3", and the next OK sees the change again. The pointers stay
  // valid because nothing is added to fields_ in between.
  for (auto& [f, value] : written) f->shown = std::move(value);
}

// A failed save leaves the dialog open with all edits in place, so the user can try again or
// cancel.
void SettingsDialog::on_ok() {
  try {
    write([](const Field&) { return true; });
  } catch (const std::exception& e) {
    wxMessageBox(ja(std::string(e.what())), ja(tr("設定")), wxOK | wxICON_ERROR, this);
    return;
  }
  EndModal(wxID_OK);
}
