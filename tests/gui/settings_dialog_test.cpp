// The settings dialog on the window ondata_test builds (linked into it): it
// holds a control for every setting and writes only what was changed, and
// its account page signs in and out for the window as well. Modal dialogs
// are driven by a timer, which fires in whichever loop runs; whatever opens
// a dialog is queued, so a step never waits inside another.
#include "app/settings_dialog.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/token_store.h"
#include "app/sign_in_dialog.h"
#include "core/settings.h"
#include "fake_service.h"
#include "no_session_bus.h"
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

}  // namespace
