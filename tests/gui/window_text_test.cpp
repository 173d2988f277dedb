// The window's labels in the language the locale asks for, on the window
// ondata_test builds (linked into it). The test is told which language to
// expect by QUILLABY_TEST_LANGUAGE (en or ja); unset, it expects Japanese, the
// language of the C.UTF-8 locale the suite runs in. test_window_language.sh
// runs it under LANG=en_US.UTF-8 and LANG=C.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/radiobut.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Each button's and each mode button's label, by its place (x, y).
void collect(wxWindow* w, std::map<std::pair<int, int>, std::string>& labels) {
  for (wxWindow* child : w->GetChildren()) {
    if (dynamic_cast<wxButton*>(child) != nullptr ||
        dynamic_cast<wxRadioButton*>(child) != nullptr) {
      const wxPoint at = child->GetPosition();
      labels[{at.x, at.y}] = child->GetLabel().utf8_string();
    }
    collect(child, labels);
  }
}

TEST(WindowText, ButtonsAndModesSpeakTheLocalesLanguage) {
  const char* asked = std::getenv("QUILLABY_TEST_LANGUAGE");
  const bool english = asked != nullptr && std::string(asked) == "en";
  ASSERT_NE(wxTheApp->GetTopWindow(), nullptr);
  std::map<std::pair<int, int>, std::string> labels;
  collect(wxTheApp->GetTopWindow(), labels);

  const struct {
    int x, y;
    const char* ja;
    const char* en;
  } rows[] = {
      {10, 70, "開始", "Start"},    {80, 70, "停止", "Stop"},   {150, 70, "閉じる", "Close"},
      {220, 70, "ver", "Version"},  {290, 70, "貼る", "Paste"}, {140, 120, "ユーザー画像", "User"},
      {240, 120, "検索", "Search"}, {290, 120, "タグ", "Tag"},  {340, 120, "地名", "Place"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ja);
    const auto found = labels.find({row.x, row.y});
    ASSERT_NE(found, labels.end()) << "nothing at " << row.x << "," << row.y;
    EXPECT_EQ(found->second, english ? row.en : row.ja);
  }
}

}  // namespace
