#pragma once
// The settings dialog: every setting of setting.ini, grouped on pages, each
// with a short explanation and the control that fits it. OK writes only the
// values the user changed, through the one settings writer, so the file
// keeps its comments, order, line breaks and encoding.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/session.h"
#include "core/ini_writer.h"

class wxBookCtrlBase;

class SettingsDialog : public wxDialog {
 public:
  // Shows the values of the settings file `path` (the example's when it
  // does not exist yet). Throws FileError or ParseError when it cannot be
  // read.
  SettingsDialog(wxWindow* parent, const std::string& path);

  // Whether the file was written: by OK, or by a sign-in that needed the key
  // and secret the fields held.
  bool wrote() const { return wrote_; }

 private:
  // One control and the key it stands for. `get` is the value the control
  // shows (nothing: the key is to be removed, its default applying).
  struct Field {
    const quillaby::SettingKey* key;
    std::function<std::optional<std::string>()> get;
    std::optional<std::string> shown;
  };
  wxWindow* add_page(const char* title);
  wxStaticText* row_label(wxWindow* page, const char* label);
  void add_row(wxWindow* page, const char* label, wxWindow* control);
  void align_rows();
  void first_size();
  // The file's value for a key, or the program's default.
  std::string current(const char* section, const char* name) const;
  long long current_number(const char* section, const char* name) const;
  // The control is named after the key as --set names it ("4k",
  // "advanced.metadata"), so that it can be found.
  void bind(const char* section, const char* name, wxWindow* control,
            std::function<std::optional<std::string>()> get);
  const Field* field(const char* name) const;

  // Controls, each with its label and explanation, added to `page`.
  wxCheckBox* flag(wxWindow* page, const char* name, const char* label, const char* help,
                   const char* section = "config");
  // A number chosen by the labels of its key's choices.
  void choice(wxWindow* page, const char* name, const char* label, const char* help);
  // A word of [advanced] chosen by the labels of its key's choices (an empty
  // word removes the key); the one that means what the file says is
  // selected, else the first.
  void options(wxWindow* page, const char* name, const char* label, const char* help);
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
  void build_place_page();
  void build_folder_page();
  void build_processing_page();
  void build_account_page();
  void build_network_page();

  void sign_in_control(wxWindow* page);
  void show_account();
  // The line beside the sign-in button.
  void say(const std::string& text);
  void on_sign_in_out();

  // Writes the fields `which` selects that changed since they were shown.
  void write(const std::function<bool(const Field&)>& which);
  void on_ok();

  quillaby::SettingsFile file_;
  bool wrote_ = false;
  wxBookCtrlBase* book_ = nullptr;
  std::vector<Field> fields_;
  wxTextCtrl* api_ = nullptr;
  std::vector<wxCheckBox*> size_boxes_;
  std::vector<wxStaticText*>
      row_labels_;  // of every page, for align_rows  // greyed while only the largest size is saved
  int account_page_ = 0;
  // The account's sign-in control takes its place here, below the key and
  // the secret.
  wxBoxSizer* sign_in_area_ = nullptr;
  wxButton* sign_in_ = nullptr;
  wxStaticText* account_line_ = nullptr;
  // Who is signed in, as the token's store says.
  std::optional<quillaby::Session> account_;
};
