#pragma once
// The settings dialog: every setting of setting.ini, grouped on pages, each
// with a short explanation and the control that fits it. OK writes only the
// values the user changed, through the one settings writer, so the file
// keeps its comments, order, line breaks and encoding.
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ini_writer.h"

class wxBookCtrlBase;

class SettingsDialog : public wxDialog {
 public:
  // Shows the values of the settings file `path` (the example's when it
  // does not exist yet). Throws FileError or ParseError when it cannot be
  // read.
  SettingsDialog(wxWindow* parent, const std::string& path);

 private:
  // One control and the key it stands for. `get` is the value the control
  // shows (nothing: the key is to be removed, its default applying).
  struct Field {
    const quillaby::SettingKey* key;
    std::function<std::optional<std::string>()> get;
    std::optional<std::string> shown;
  };

  wxWindow* add_page(const char* title);
  // The file's value for a key, or the program's default.
  std::string current(const char* section, const char* name) const;
  long long current_number(const char* section, const char* name) const;
  void bind(const char* section, const char* name, std::function<std::optional<std::string>()> get);

  // Controls, each with its label and explanation, added to `page`.
  void flag(wxWindow* page, const char* name, const char* label, const char* help);
  void choice(wxWindow* page, const char* name, const char* label,
              const std::vector<const char*>& items, const char* help,
              const char* section = "config");
  void number(wxWindow* page, const char* section, const char* name, const char* label,
              const char* help);
  void seconds(wxWindow* page, const char* name, const char* label, double most, const char* help);
  wxTextCtrl* text(wxWindow* page, const char* section, const char* name, const char* label,
                   const char* help, long style = 0);
  void folder(wxWindow* page, const char* label, const char* help);
  void page_wait(wxWindow* page);
  void note(wxWindow* page, const char* text);
  void heading(wxWindow* page, const char* text);

  void build_save_page();
  void build_search_page();
  void build_folder_page();
  void build_processing_page();
  void build_account_page();
  void build_network_page();

  void on_ok();

  quillaby::SettingsFile file_;
  wxBookCtrlBase* book_ = nullptr;
  std::vector<Field> fields_;
  wxTextCtrl* api_ = nullptr;
  int account_page_ = 0;
  // The account's sign-in control takes its place here, below the key and
  // the secret.
  wxBoxSizer* sign_in_area_ = nullptr;
};
