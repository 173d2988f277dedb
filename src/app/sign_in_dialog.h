#pragma once
// The sign-in dialog: the address to open in a browser (selectable, a
// button that copies it and one that opens it), and a field for the code the
// browser then shows.
// The exchanges with the service, and the keeping of the token, run off the
// GUI thread. The dialog never waits for them: one still under way when it
// goes ends in its thread, and tells nothing to the dialog that is gone.
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account/session.h"
#include "account/sign_in.h"

class SignInDialog : public wxDialog {
 public:
  // Signs in as `consumer` (a key and its secret), or as the settings' key.
  explicit SignInDialog(wxWindow* parent,
                        std::optional<quillaby::OAuthKeys> consumer = std::nullopt);
  ~SignInDialog() override;

  // After ShowModal() gave wxID_OK: the account signed in (its token kept).
  const std::optional<quillaby::Session>& session() const { return session_; }

 private:
  void on_request_token(wxThreadEvent& event);
  void on_access_token(wxThreadEvent& event);
  void on_ok(wxCommandEvent& event);
  void on_open_browser(wxCommandEvent& event);
  void on_copy(wxCommandEvent& event);
  void on_storing(wxThreadEvent& event);
  void show_status(const std::string& text);
  void start(std::function<void()> work);

  wxTextCtrl* address_;
  wxButton* open_;
  wxButton* copy_;
  wxTextCtrl* code_;
  wxStaticText* status_;
  wxButton* ok_;

  std::optional<quillaby::OAuthKeys> consumer_;
  std::optional<quillaby::RequestToken> request_;
  std::optional<quillaby::Session> session_;

  // What a thread of the dialog shares with it: where its events go (none
  // once the dialog is gone), and whether the sign-in was given up.
  struct Shared {
    std::mutex lock;
    wxEvtHandler* target = nullptr;
    std::atomic<bool> given_up{false};
    void post(wxEvent* event);
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread exchange_;
  // Started when the token goes to the store: the desktop's keyring may be
  // waiting for its password in a window of its own.
  wxTimer keyring_wait_;
};
