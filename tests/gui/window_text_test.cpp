// The window's labels in the language the locale asks for, on the window
// ondata_test builds (linked into it). The test is told which language to
// expect by QUILLABY_TEST_LANGUAGE (en or ja); unset, it expects Japanese, the
// language of the C.UTF-8 locale the suite runs in. test_window_language.sh
// runs it under LANG=en_US.UTF-8 and LANG=C.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/main_window.h"

// The window ondata_test built (tests/gui/ondata_test.cpp).
GUI_class* window_under_test();

namespace {

// Each button's and each mode button's label as shown (mnemonic marks
// removed), and the menu button's items.
void collect(wxWindow* w, std::set<std::string>& labels) {
  for (wxWindow* child : w->GetChildren()) {
    if (dynamic_cast<wxButton*>(child) != nullptr ||
        dynamic_cast<wxRadioButton*>(child) != nullptr) {
      labels.insert(wxControl::RemoveMnemonics(child->GetLabel()).utf8_string());
    }
    collect(child, labels);
  }
}

bool english_asked() {
  const char* asked = std::getenv("QUILLABY_TEST_LANGUAGE");
  return asked != nullptr && std::string(asked) == "en";
}

TEST(WindowText, ButtonsAndModesSpeakTheLocalesLanguage) {
  const bool english = english_asked();
  ASSERT_NE(wxTheApp->GetTopWindow(), nullptr);
  std::set<std::string> labels;
  collect(wxTheApp->GetTopWindow(), labels);
  ASSERT_NE(window_under_test(), nullptr);
  for (const wxMenuItem* item : window_under_test()->main_menu()->GetMenuItems())
    labels.insert(wxMenuItem::GetLabelText(item->GetItemLabel()).utf8_string());

  const struct {
    const char* ja;
    const char* en;
  } rows[] = {
      {"開始", "Start"},      {"停止", "Stop"},     {"閉じる", "Close"},
      {"ver", "Version"},     {"貼る", "Paste"},    {"ユーザー画像(U)", "User"},
      {"検索(S)", "Search"},  {"タグ(T)", "Tag"},   {"地名(P)", "Place"},
      {"設定…", "Settings…"}, {"メニュー", "Menu"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ja);
    const std::string expected = english ? row.en : row.ja;
    EXPECT_EQ(labels.count(expected), 1u) << "no control labelled " << expected;
  }
}

// The request list's empty state, in the same language: what to type, and
// the way to one's own account, each a line of its own.
void collect_texts(wxWindow* w, std::vector<std::string>& texts) {
  for (wxWindow* child : w->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child); text != nullptr)
      texts.push_back(text->GetLabel().utf8_string());
    collect_texts(child, texts);
  }
}

TEST(WindowText, EmptyListSaysWhatToTypeAndHowToBackUpTheAccount) {
  const bool english = english_asked();
  ASSERT_NE(wxTheApp->GetTopWindow(), nullptr);
  std::vector<std::string> texts;
  collect_texts(wxTheApp->GetTopWindow(), texts);
  const struct {
    const char* ja;
    const char* en;
  } lines[] = {
      {"ユーザー名、検索語、タグ、地名、または Flickr "
       "のアドレスを入力して「開始」を押してください。",
       "Type a user, search text, tag, place or Flickr address, then press Start."},
      {"自分のアカウント: サインイン…、そして「自分のアカウントをバックアップ」。",
       "Your own account: Sign in…, then Back up my account."},
  };
  for (const auto& line : lines) {
    const std::string expected = english ? line.en : line.ja;
    const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      std::size_t start = 0;
      while (start <= t.size()) {
        const std::size_t end = std::min(t.find('\n', start), t.size());
        if (t.compare(start, end - start, expected) == 0) return true;
        start = end + 1;
      }
      return false;
    });
    EXPECT_TRUE(found) << "no line reading " << expected;
  }
}

}  // namespace
