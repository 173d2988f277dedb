/*
 * Runs a two-step OAuth sign-in behind a modal dialog. The constructor starts a worker that
 * fetches a request token; its answer fills in the address and enables the buttons, and OK then
 * starts a second worker that trades the typed code for a session and stores its token. Workers
 * use captured copies and the Shared block, not the dialog itself, and report back through queued
 * wxThreadEvents told apart by id. In such an event a non-empty string means failure and holds the
 * message; otherwise the payload holds the result.
 */
#include "app/sign_in_dialog.h"

#include <wx/clipbrd.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <exception>
#include <utility>

#include "account/token_store.h"
#include "core/gui.h"
#include "core/i18n.h"

using quillaby::tr;

namespace {

// Passes the length along, so the text is not cut at an embedded null byte.
wxString from_utf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// What a failed exchange says, on one line.
std::string failure_text(std::exception_ptr e) {
  return tr("サインインできませんでした: {1}", quillaby::exception_message(e));
}

}  // namespace

// wxEVT_THREAD ids: which exchange finished, or that the token is being kept.
enum { kRequestTokenDone = wxID_HIGHEST + 1, kAccessTokenDone, kStoring };

// How long keeping the token may take before the dialog says why it waits.
constexpr int kKeyringPatienceMs = 2000;

// Takes ownership of the event: wxQueueEvent gets it, or it is deleted here once the dialog is
// gone. The lock is held across both the test and the queueing, so the destructor cannot clear the
// target in between.
void SignInDialog::Shared::post(wxEvent* event) {
  std::lock_guard<std::mutex> hold(lock);
  if (target != nullptr) {
    wxQueueEvent(target, event);
  } else {
    delete event;
  }
}

SignInDialog::SignInDialog(wxWindow* parent, std::optional<quillaby::OAuthKeys> consumer)
    : wxDialog(parent, wxID_ANY, from_utf8(tr("サインイン")), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE),
      consumer_(std::move(consumer)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  const auto text = [&](const char* label) {
    top->Add(new wxStaticText(this, wxID_ANY, from_utf8(label)), 0, wxLEFT | wxRIGHT | wxTOP, 10);
  };
  text(tr("1. このアドレスをブラウザで開き、Quillaby のアクセスを許可してください。"));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  address_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(420, -1),
                            wxTE_READONLY);
  open_ = new wxButton(this, wxID_ANY, from_utf8(tr("ブラウザで開く")));
  copy_ = new wxButton(this, wxID_COPY, from_utf8(tr("コピー")));
  row->Add(address_, 1, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
  row->Add(copy_, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
  row->Add(open_, 0, wxALIGN_CENTER_VERTICAL);
  top->Add(row, 0, wxEXPAND | wxALL, 10);
  text(tr("2. ブラウザに表示されたコード (123-456-789) を入力してください。"));
  code_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(160, -1));
  code_->SetHint("123-456-789");
  top->Add(code_, 0, wxALL, 10);
  status_ = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(520, -1),
                             wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
  top->Add(status_, 0, wxLEFT | wxRIGHT, 10);
  auto* buttons = new wxStdDialogButtonSizer;
  ok_ = new wxButton(this, wxID_OK);
  buttons->AddButton(ok_);
  buttons->AddButton(new wxButton(this, wxID_CANCEL, from_utf8(tr("キャンセル"))));
  buttons->Realize();
  top->Add(buttons, 0, wxEXPAND | wxALL, 10);
  SetSizerAndFit(top);

  ok_->SetDefault();  // Enter in the code field signs in
  // These three stay disabled until on_request_token has an address to show and a request token to
  // exchange.
  open_->Disable();
  copy_->Disable();
  ok_->Disable();
  open_->Bind(wxEVT_BUTTON, &SignInDialog::on_open_browser, this);
  copy_->Bind(wxEVT_BUTTON, &SignInDialog::on_copy, this);
  ok_->Bind(wxEVT_BUTTON, &SignInDialog::on_ok, this);
  Bind(wxEVT_THREAD, &SignInDialog::on_request_token, this, kRequestTokenDone);
  Bind(wxEVT_THREAD, &SignInDialog::on_access_token, this, kAccessTokenDone);
  Bind(wxEVT_THREAD, &SignInDialog::on_storing, this, kStoring);
  // The timer only changes the status line; the worker goes on waiting for the store either way.
  keyring_wait_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    show_status(
        tr("デスクトップのキーリングを待っています（パスワードを尋ねる画面が開いているかもしれ"
           "ません）。キャンセルですぐに閉じられます。"));
  });
  // Must come before start(): with no target, post() would delete the worker's answer and the
  // dialog would stay at its first status.
  shared_->target = this;

  show_status(tr("サービスに問い合わせています…"));
  // Captures copies and the shared pointer rather than `this`, because the worker may outlive the
  // dialog.
  start([shared = shared_, consumer = consumer_] {
    auto* done = new wxThreadEvent(wxEVT_THREAD, kRequestTokenDone);
    try {
      // The keys are looked up inside the try, so an exception from consumer_keys() also ends up
      // on the status line instead of ending the program from the thread.
      const quillaby::RequestToken request =
          quillaby::get_request_token(consumer ? *consumer : quillaby::consumer_keys());
      done->SetPayload(request);
    } catch (...) {
      done->SetString(from_utf8(failure_text(std::current_exception())));
    }
    shared->post(done);
  });
}

// An exchange still under way ends by its transfer's own time-outs, and a
// token store by the keyring's answer, in their thread; what they tell is
// dropped, and an event already queued goes with this handler.
SignInDialog::~SignInDialog() {
  {
    // Waits for a post() in progress, then leaves later ones without a target.
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->target = nullptr;
  }
  // Tells a worker still inside store_token to forget the token once the store returns. After a
  // successful sign-in the worker is already past that check, so setting it changes nothing.
  shared_->given_up = true;
  keyring_wait_.Stop();
  // Destroying a joinable std::thread calls std::terminate, and joining would hold the GUI until
  // the exchange ends.
  if (exchange_.joinable()) exchange_.detach();
}

// Assigning to a std::thread that is still joinable would terminate the program, so the earlier
// one is joined first. That wait is short: OK is enabled only by a worker's final event, which is
// the last thing the worker posts.
void SignInDialog::start(std::function<void()> work) {
  if (exchange_.joinable()) exchange_.join();
  exchange_ = std::thread(std::move(work));
}

// The label is cut with an ellipsis at a fixed width, so the tooltip carries the whole text.
void SignInDialog::show_status(const std::string& text) {
  status_->SetLabel(from_utf8(text));
  status_->SetToolTip(from_utf8(text));
}

// On failure the buttons stay disabled. Only the constructor asks for a request token, so another
// attempt takes a new dialog.
void SignInDialog::on_request_token(wxThreadEvent& event) {
  if (!event.GetString().empty()) {
    status_->SetLabel(event.GetString());
    status_->SetToolTip(event.GetString());
    return;
  }
  // Kept because on_ok has to send the same request token back together with the code.
  request_ = event.GetPayload<quillaby::RequestToken>();
  address_->SetValue(from_utf8(quillaby::authorize_address(*request_)));
  open_->Enable();
  copy_->Enable();
  ok_->Enable();
  show_status("");
  code_->SetFocus();
}

void SignInDialog::on_open_browser(wxCommandEvent&) {
  if (!wxLaunchDefaultBrowser(address_->GetValue()))
    show_status(tr("ブラウザを開けませんでした。アドレスをコピーして開いてください。"));
}

// A browser on another machine, or one the desktop does not open: the
// address goes to the clipboard whole, without selecting it by hand.
void SignInDialog::on_copy(wxCommandEvent&) {
  // Opens the clipboard and closes it again on every way out of this method; it tests false when
  // it could not be opened.
  wxClipboardLocker locker;
  // SetData takes ownership of the data object, so it is not deleted here.
  if (!locker || !wxTheClipboard->SetData(new wxTextDataObject(address_->GetValue()))) {
    show_status(tr("アドレスをコピーできませんでした。"));
    return;
  }
  wxTheClipboard->Flush();  // stays after the program ends
  show_status(tr("アドレスをコピーしました。"));
}

// Checks the code before any exchange, so an empty entry costs no request and leaves OK enabled
// for another try.
void SignInDialog::on_ok(wxCommandEvent&) {
  if (!request_) return;
  const std::string code = code_->GetValue().utf8_string();
  if (quillaby::clean_verifier(code).empty()) {
    show_status(tr("コードを入力してください。"));
    return;
  }
  // Keeps a second click or Enter from calling start() while this exchange runs, which would block
  // the GUI in its join. on_access_token enables it again after a failure.
  ok_->Disable();
  show_status(tr("サインインしています…"));
  // token_service() is called here, on the GUI thread; the worker gets its result, along with
  // copies of the request token and the code.
  start([shared = shared_, consumer = consumer_, request = *request_, code,
         service = quillaby::token_service()] {
    auto* done = new wxThreadEvent(wxEVT_THREAD, kAccessTokenDone);
    try {
      const quillaby::Session session = quillaby::get_access_token(
          consumer ? *consumer : quillaby::consumer_keys(), request, code);
      // Posted before the store is called, so that the patience timer counts the store's time and
      // not the exchange's.
      shared->post(new wxThreadEvent(wxEVT_THREAD, kStoring));
      quillaby::store_token(session, service);
      // Given up while the store waited: the sign-in did not happen, and
      // no token of it stays behind.
      if (shared->given_up) {
        quillaby::forget_token(service);
        delete done;
        return;
      }
      done->SetPayload(session);
    } catch (...) {
      done->SetString(from_utf8(failure_text(std::current_exception())));
    }
    shared->post(done);
  });
}

// If the token is kept within the 2000 ms, on_access_token stops the timer and the keyring message
// never shows.
void SignInDialog::on_storing(wxThreadEvent&) { keyring_wait_.StartOnce(kKeyringPatienceMs); }

// The timer is stopped first, or it could fire later and write over a failure message. After a
// failure OK works again with the same request token.
void SignInDialog::on_access_token(wxThreadEvent& event) {
  keyring_wait_.Stop();
  if (!event.GetString().empty()) {
    status_->SetLabel(event.GetString());
    status_->SetToolTip(event.GetString());
    ok_->Enable();
    return;
  }
  // Set before the modal loop ends, since the caller reads session() after ShowModal() returns.
  session_ = event.GetPayload<quillaby::Session>();
  EndModal(wxID_OK);
}
