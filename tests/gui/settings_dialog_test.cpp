// The settings dialog on the window ondata_test builds (linked into it): it
// holds a control for every setting and writes only what was changed, and
// its account page signs in and out for the window as well. Modal dialogs
// are driven by a timer, which fires in whichever loop runs; whatever opens
// a dialog is queued, so a step never waits inside another.
#include "app/settings_dialog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/token_store.h"
#include "app/albums_dialog.h"
#include "app/sign_in_dialog.h"
#include "core/settings.h"
#include "fake_service.h"
#include "no_session_bus.h"
#include "run/address.h"
#include "run/workdir.h"

namespace {

namespace fs = std::filesystem;
using quillaby::test::FakeOAuth;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// `text` with its one `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

template <typename Window>
Window* open_window() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* found = dynamic_cast<Window*>(w); found != nullptr && found->IsShown()) return found;
  return nullptr;
}

template <typename Control>
Control* named(wxWindow* parent, const char* name) {
  return parent == nullptr ? nullptr
                           : dynamic_cast<Control*>(wxWindow::FindWindowByName(name, parent));
}

std::string label_of(wxWindow* w) { return w == nullptr ? "(none)" : w->GetLabel().utf8_string(); }

// A click, queued: the handler runs in the loop, not inside the step.
void press(wxWindow* button) {
  ASSERT_NE(button, nullptr);
  auto* click = new wxCommandEvent(wxEVT_BUTTON, button->GetId());
  click->SetEventObject(button);
  wxQueueEvent(button, click);
}

// Steps run in turn, each once its condition holds. A step that waits too
// long fails the test, and the modal dialogs are then cancelled one by one
// (innermost first), so that the test goes on.
class Script : public wxTimer {
 public:
  struct Step {
    std::string what;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) { restart_clock(); }
  void run() { Start(20); }
  bool done() const { return next_ == steps_.size(); }

  void Notify() override {
    if (failed_) {
      wxDialog* innermost = nullptr;
      for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<wxDialog*>(w); d != nullptr && d->IsModal()) innermost = d;
      if (innermost != nullptr) innermost->EndModal(wxID_CANCEL);
      return;
    }
    if (done()) return Stop();
    Step& step = steps_[next_];
    if (step.ready && !step.ready()) {
      if (std::chrono::steady_clock::now() < deadline_) return;
      ADD_FAILURE() << "waited 30 s in vain: " << step.what;
      failed_ = true;
      return;
    }
    ++next_;
    restart_clock();
    step.act();
  }

 private:
  void restart_clock() { deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30); }
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool failed_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

TEST(SettingsDialog, HoldsEverySettingAndWritesOnlyTheChangedLines) {
  // The keys the new controls stand for, set away from their defaults, in
  // an [advanced] whose name has another letter case.
  const fs::path path = fs::absolute("dialog_test.ini");
  const std::string original =
      replaced(quillaby::setting_example(), "\n3k = 0\n", "\n3k = 1\n") +
      "\n[Advanced]\nmetadata = xmp, json\nlanguage = ja\nincremental = 0\n";
  write_all(path, original);

  {
    SettingsDialog dialog(wxTheApp->GetTopWindow(), path.string());
    Script script({{"every setting shown", nullptr, [&] {
                      // Kept for old files' sake; they do nothing.
                      const std::set<std::string> inert = {"auto_start", "loop_wait", "batch_loop"};
                      for (const quillaby::SettingKey& key : quillaby::setting_keys()) {
                        if (inert.count(key.name) != 0) continue;
                        const std::string name =
                            std::string(std::string(key.section) == "advanced" ? "advanced." : "") +
                            key.name;
                        EXPECT_NE(wxWindow::FindWindowByName(name, &dialog), nullptr)
                            << "no control for " << name;
                      }
                      const auto* k3 = named<wxCheckBox>(&dialog, "3k");
                      const auto* k4 = named<wxCheckBox>(&dialog, "4k");
                      const auto* incremental = named<wxCheckBox>(&dialog, "advanced.incremental");
                      const auto* metadata = named<wxChoice>(&dialog, "advanced.metadata");
                      const auto* language = named<wxChoice>(&dialog, "advanced.language");
                      ASSERT_TRUE(k3 && k4 && incremental && metadata && language);
                      EXPECT_TRUE(k3->GetValue());
                      EXPECT_FALSE(k4->GetValue());
                      EXPECT_FALSE(incremental->GetValue());
                      EXPECT_EQ(metadata->GetStringSelection().utf8_string(), "JSON と XMP");
                      EXPECT_EQ(language->GetStringSelection().utf8_string(), "日本語 (ja)");
                      press(dialog.FindWindow(wxID_OK));
                    }}});
    script.run();
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_TRUE(script.done());
    EXPECT_FALSE(dialog.wrote());
    EXPECT_EQ(read_all(path), original) << "OK with nothing changed changed the file";
  }

  {
    SettingsDialog dialog(wxTheApp->GetTopWindow(), path.string());
    Script script({{"the changes made", nullptr, [&] {
                      auto* k4 = named<wxCheckBox>(&dialog, "4k");
                      auto* metadata = named<wxChoice>(&dialog, "advanced.metadata");
                      auto* language = named<wxChoice>(&dialog, "advanced.language");
                      ASSERT_TRUE(k4 && metadata && language);
                      k4->SetValue(true);
                      metadata->SetStringSelection("JSON");
                      language->SetSelection(0);  // automatic: the key goes
                      press(dialog.FindWindow(wxID_OK));
                    }}});
    script.run();
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(dialog.wrote());
  }
  std::string expected = replaced(original, "\n4k = 0\n", "\n4k = 1\n");
  expected = replaced(expected, "metadata = xmp, json\n", "metadata = json\n");
  expected = replaced(expected, "language = ja\n", "");
  EXPECT_EQ(read_all(path), expected);
  fs::remove(path);
}

// The size boxes are greyed while only the largest size is saved, the
// download folder is shown as the program will use it, the App Garden's
// address is a link, and colour and licence are named choices.
TEST(SettingsDialog, SizesGreyedFolderResolvedAndTheKeysAddressALink) {
  const fs::path path = fs::absolute("dialog_sizes.ini");
  write_all(path, "[config]\ndown_folder = ./rel/../dir/\nmax_size = 0\n");
  SettingsDialog dialog(wxTheApp->GetTopWindow(), path.string());
  Script script(
      {{"the controls", nullptr, [&] {
          auto* largest = named<wxCheckBox>(&dialog, "max_size");
          const auto* k3 = named<wxCheckBox>(&dialog, "3k");
          const auto* o = named<wxCheckBox>(&dialog, "o");
          const auto* resolved = named<wxStaticText>(&dialog, "resolved_folder");
          const auto* link = named<wxHyperlinkCtrl>(&dialog, "app_garden");
          ASSERT_TRUE(largest && k3 && o && resolved && link);
          const auto toggle = [&](bool on) {
            largest->SetValue(on);
            wxCommandEvent e(wxEVT_CHECKBOX, largest->GetId());
            e.SetEventObject(largest);
            e.SetInt(on ? 1 : 0);
            largest->GetEventHandler()->ProcessEvent(e);
          };
          EXPECT_TRUE(k3->IsEnabled() && o->IsEnabled());
          toggle(true);
          EXPECT_FALSE(k3->IsEnabled() || o->IsEnabled());
          toggle(false);
          EXPECT_TRUE(k3->IsEnabled() && o->IsEnabled());
          const std::string shown = resolved->GetLabel().utf8_string();
          EXPECT_NE(shown.find((fs::current_path() / "dir").string()), std::string::npos) << shown;
          EXPECT_EQ(shown.find(".."), std::string::npos) << shown;
          EXPECT_EQ(link->GetURL().utf8_string(), "https://www.flickr.com/services/apps/create/");
          // Colour and licence are chosen by name, not by number.
          const auto* color = named<wxChoice>(&dialog, "color");
          const auto* license = named<wxChoice>(&dialog, "license");
          ASSERT_TRUE(color && license);
          EXPECT_EQ(color->GetCount(), 16u);
          EXPECT_EQ(color->GetString(1).utf8_string(), "赤");
          EXPECT_EQ(license->GetCount(), 7u);
          EXPECT_EQ(license->GetString(6).utf8_string(), "米国政府の著作物");
          // Labels and fields in two columns: on the search page, whose
          // labels differ in length, every field starts at the same place.
          std::set<int> starts;
          for (const char* name : {"sort", "style", "color", "orientation", "license"})
            starts.insert(named<wxWindow>(&dialog, name)->GetPosition().x);
          EXPECT_EQ(starts.size(), 1u);
          // The first size: no page needs its scroll bar, unless the
          // dialog already takes the whole height of the screen.
          const wxRect screen = wxGetClientDisplayRect();
          EXPECT_LE(dialog.GetSize().y, screen.height);
          if (dialog.GetSize().y < screen.height) {
            auto* book = dynamic_cast<wxNotebook*>(
                named<wxWindow>(&dialog, "advanced.metadata")->GetParent()->GetParent());
            ASSERT_NE(book, nullptr);
            for (std::size_t p = 0; p < book->GetPageCount(); ++p) {
              const wxWindow* page = book->GetPage(p);
              EXPECT_LE(page->GetVirtualSize().y, page->GetClientSize().y)
                  << book->GetPageText(p).utf8_string();
            }
          }
          press(dialog.FindWindow(wxID_CANCEL));
        }}});
  script.run();
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
  EXPECT_TRUE(script.done());
  fs::remove(path);
}

// Choose albums…: every album in a row of its own, none checked at first;
// OK gives those checked, in the list's order, each of which the intake
// takes as that album's request; Cancel gives none.
TEST(AlbumsDialog, GivesTheAlbumsCheckedAsRequests) {
  const std::vector<AlbumRow> albums = {{"72157000000000001", "Trip", 12, 1, 1700000000},
                                        {"72157000000000002", "Big: all/most?", 510, 0, 0},
                                        {"72157000000000003", "猫", 3, 2, 1600000000}};
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    AlbumsDialog dialog(wxTheApp->GetTopWindow(), albums);
    Script script({{"check two", nullptr, [&] {
                      auto* list = named<wxDataViewListCtrl>(&dialog, "albums");
                      ASSERT_NE(list, nullptr);
                      ASSERT_EQ(list->GetItemCount(), 3);
                      EXPECT_EQ(list->GetTextValue(1, 1).utf8_string(), "Big: all/most?");
                      EXPECT_EQ(list->GetTextValue(1, 2).utf8_string(), "510");
                      EXPECT_TRUE(dialog.chosen().empty());
                      list->SetToggleValue(true, 2, 0);
                      list->SetToggleValue(true, 0, 0);
                      press(dialog.FindWindow(ok ? wxID_OK : wxID_CANCEL));
                    }}});
    script.run();
    const int answer = dialog.ShowModal();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(answer, ok ? wxID_OK : wxID_CANCEL);
    if (!ok) continue;
    const std::vector<AlbumRow> chosen = dialog.chosen();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].title, "Trip");
    EXPECT_EQ(chosen[1].title, "猫");
    const auto address = quillaby::recognise_address(album_request_text("alice", chosen[1]));
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->kind, quillaby::AddressKind::album);
    EXPECT_EQ(address->id, "72157000000000003");
    EXPECT_EQ(address->user, "alice");
  }
}

// The window's button in the free space right of the input field.
// The window's account button (Sign in…, or the signed-in user's name).
wxButton* window_sign_in_button() {
  std::function<wxButton*(wxWindow*)> find = [&](wxWindow* w) -> wxButton* {
    for (wxWindow* child : w->GetChildren()) {
      if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetName() == "account") return b;
      if (wxButton* found = find(child)) return found;
    }
    return nullptr;
  };
  return find(wxTheApp->GetTopWindow());
}

// Opens the dialog from the window's 設定… command (the menu's item and
// Ctrl+,) and runs `steps` on it; returns once it has closed.
void on_settings_dialog(std::vector<Script::Step> steps) {
  Script script(std::move(steps));
  script.run();
  wxWindow* frame = wxTheApp->GetTopWindow();
  ASSERT_NE(frame, nullptr);
  wxCommandEvent command(wxEVT_MENU, wxID_PREFERENCES);
  command.SetEventObject(frame);
  frame->GetEventHandler()->ProcessEvent(command);
  EXPECT_TRUE(script.done());
}

TEST(SettingsDialog, AccountPageSignsInWithTheFieldsAndOutForTheWindow) {
  // The token goes to the working folder's file, not to anyone's keyring.
  const fs::path runtime = fs::absolute("dialog_runtime");
  fs::create_directories(runtime);
  quillaby::test::NoSessionBus no_bus(runtime);
  quillaby::forget_token();
  quillaby::test::FakeService fake;
  fake.use_as_service();
  const auto line = [] {
    return label_of(named<wxStaticText>(open_window<SettingsDialog>(), "account"));
  };
  const auto button = [] { return named<wxButton>(open_window<SettingsDialog>(), "sign_in"); };
  const auto signed_in = [&] { return label_of(button()) == "サインアウト"; };

  // The fake's key and secret typed in, not written: the sign-in uses them.
  on_settings_dialog({
      {"the settings dialog", [] { return open_window<SettingsDialog>() != nullptr; },
       [&] {
         EXPECT_EQ(label_of(button()), "サインイン…");
         EXPECT_EQ(line(), "サインインしていません。");
         auto* dialog = open_window<SettingsDialog>();
         named<wxTextCtrl>(dialog, "api")->ChangeValue(FakeOAuth::consumer_key);
         named<wxTextCtrl>(dialog, "api_secret")->ChangeValue(FakeOAuth::consumer_secret);
         press(button());
       }},
      {"the sign-in dialog with its address",
       [] {
         auto* d = open_window<SignInDialog>();
         return d != nullptr && d->FindWindow(wxID_OK)->IsEnabled();
       },
       [] {
         auto* d = open_window<SignInDialog>();
         for (wxWindow* child : d->GetChildren())
           if (auto* code = dynamic_cast<wxTextCtrl*>(child); code && code->IsEditable())
             code->ChangeValue(FakeOAuth::verifier);
         press(d->FindWindow(wxID_OK));
       }},
      {"signed in", signed_in,
       [&] {
         EXPECT_EQ(line(), "fake_user としてサインインしています。");
         // Cancel: the key the token needs was kept all the same.
         press(open_window<SettingsDialog>()->FindWindow(wxID_CANCEL));
       }},
  });
  ASSERT_TRUE(quillaby::load_token().has_value());
  EXPECT_EQ(quillaby::load_token()->username, FakeOAuth::username);
  const std::string ini = read_all("setting.ini");
  EXPECT_NE(ini.find("\napi = fake-consumer-key\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\napi_secret = fake consumer/secret+1\n"), std::string::npos) << ini;
  EXPECT_EQ(label_of(window_sign_in_button()), FakeOAuth::username);

  // Opened again, the page shows who is signed in; its button signs out.
  on_settings_dialog({
      {"signed in, as the store says", [] { return open_window<SettingsDialog>() != nullptr; },
       [&] {
         EXPECT_TRUE(signed_in());
         EXPECT_EQ(line(), "fake_user としてサインインしています。");
         press(button());
       }},
      {"signed out", [&] { return label_of(button()) == "サインイン…"; },
       [&] {
         EXPECT_EQ(line(), "サインインしていません。");
         press(open_window<SettingsDialog>()->FindWindow(wxID_CANCEL));
       }},
  });
  EXPECT_FALSE(quillaby::load_token().has_value());
  EXPECT_EQ(label_of(window_sign_in_button()), "サインイン…");
  quillaby::forget_token();
}

// A session bus that takes connections and never says a word: a keyring
// that does not answer (its first-use password asked for in a window the
// user has not seen). It holds what it accepted until it goes.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& socket_path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ::unlink(socket_path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    serving_ = std::thread([this] {
      // Bounded by the test's life: it ends when the listener closes.
      for (int k = 0; k < 100000; ++k) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentBus() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    serving_.join();
    for (int fd : held_) ::close(fd);
  }
  std::size_t held() {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  std::thread serving_;
  std::mutex lock_;
  std::vector<int> held_;
};

// Keeping the token while the keyring does not answer: after 2 s the dialog
// says what it waits for, and Cancel closes it at once, the store still
// waiting in its thread.
TEST(SignInDialog, AKeyringThatDoesNotAnswerIsToldAndCancelClosesAtOnce) {
  const fs::path runtime = fs::absolute("silent_runtime");
  fs::create_directories(runtime);
  quillaby::test::NoSessionBus no_bus(runtime);  // the bus at $XDG_RUNTIME_DIR/bus
  SilentBus bus(runtime / "bus");
  quillaby::test::FakeService fake;
  fake.use_as_service();
  const auto status_says = [](wxWindow* d, const std::string& part) {
    for (wxWindow* child : d->GetChildren())
      if (auto* t = dynamic_cast<wxStaticText*>(child);
          t && t->GetLabel().utf8_string().find(part) != std::string::npos)
        return true;
    return false;
  };
  std::size_t held_at_close = 0;
  wxString address;
  {
    SignInDialog dialog(
        wxTheApp->GetTopWindow(),
        quillaby::OAuthKeys{FakeOAuth::consumer_key, FakeOAuth::consumer_secret, "", ""});
    Script script({
        {"the address", [&] { return dialog.FindWindow(wxID_OK)->IsEnabled(); },
         [&] {
           // Copy puts the whole address on the clipboard, as the field shows it.
           wxWindow* copy = dialog.FindWindow(wxID_COPY);
           ASSERT_NE(copy, nullptr);
           for (wxWindow* child : dialog.GetChildren())
             if (auto* field = dynamic_cast<wxTextCtrl*>(child); field && !field->IsEditable())
               address = field->GetValue();
           EXPECT_TRUE(address.StartsWith("http")) << address.utf8_string();
           press(copy);
         }},
        {"the address copied", [&] { return status_says(&dialog, "コピー"); },
         [&] {
           EXPECT_TRUE(status_says(&dialog, "アドレスをコピーしました。"));
           {
             wxClipboardLocker locker;
             EXPECT_TRUE(!!locker);
             wxTextDataObject copied;
             EXPECT_TRUE(!!locker && wxTheClipboard->GetData(copied));
             EXPECT_EQ(copied.GetText().utf8_string(), address.utf8_string());
           }
           for (wxWindow* child : dialog.GetChildren())
             if (auto* code = dynamic_cast<wxTextCtrl*>(child); code && code->IsEditable()) {
               EXPECT_EQ(code->GetHint().utf8_string(), "123-456-789");
               code->ChangeValue(FakeOAuth::verifier);
             }
           press(dialog.FindWindow(wxID_OK));
         }},
        {"told why it waits", [&] { return status_says(&dialog, "キーリングを待っています"); },
         [&] {
           held_at_close = bus.held();
           dialog.EndModal(wxID_CANCEL);
         }},
    });
    script.run();
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(script.done());
  }
  // Closed while the store was still connected to the silent keyring.
  EXPECT_GE(held_at_close, 1u);
  EXPECT_GE(bus.held(), held_at_close);
}

}  // namespace
