// The drop target's OnData, called directly on the real window: a drag cannot
// be scripted under Xvfb, so the test hands it the data a drop would bring.
// Needs a display and a setting.ini in the working folder that selects search
// mode (test_ondata.sh provides both). The searches are swapped for a recorder,
// so nothing is fetched.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dataobj.h>
#include <wx/init.h>
#include <wx/textctrl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_window.h"
#include "core/settings.h"
#include "run/run_state.h"
#include "run/worker.h"

namespace {

GUI_class* the_gui = nullptr;

// A drop target whose data fetch fills the target's own URL data object with
// `url`, as a drop of a link would, or fails when there is none.
class ScriptedDrop : public MyURLDropTarget {
 public:
  ScriptedDrop(GUI_class& gui, std::optional<std::string> url)
      : MyURLDropTarget(gui), url_(std::move(url)) {}

  bool GetData() override {
    auto* data = dynamic_cast<wxURLDataObject*>(GetDataObject());
    if (!url_ || data == nullptr) return false;
    data->SetURL(wxString::FromUTF8(*url_));
    return true;
  }

 private:
  std::optional<std::string> url_;
};

// Stands in for the search: records each call and, while held, keeps the run
// going (for at most 10 s).
class SearchRecorder {
 public:
  void search(const std::string& text_st, const std::string& fol_text) {
    std::unique_lock<std::mutex> lock(m_);
    calls_.emplace_back(text_st, fol_text);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
  }
  void hold() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::pair<std::string, std::string>> calls_;
};

wxTextCtrl* find_log(wxWindow* w) {
  for (wxWindow* child : w->GetChildren()) {
    if (auto* text = dynamic_cast<wxTextCtrl*>(child); text != nullptr && text->IsMultiLine())
      return text;
    if (wxTextCtrl* found = find_log(child)) return found;
  }
  return nullptr;
}

// What the window's log shows, as UTF-8.
std::string log_text() {
  wxTextCtrl* log = find_log(the_gui->frame());
  return log == nullptr ? std::string() : log->GetValue().utf8_string();
}

// Lets the GUI thread apply what the worker queued, until `done` holds or
// `seconds` have passed. The toolkit's events are handled too: the window
// applies a burst that follows another closely on a timer.
bool pump_until(const std::function<bool()>& done, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    wxTheApp->Yield(true);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Lines of `text`, without the final line break.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class DropTarget : public testing::Test {
 protected:
  void SetUp() override {
    quillaby::reset_run_state();
    quillaby::set_search_function([this](const std::string& text_st, const std::string& fol_text,
                                         quillaby::Gui&) { recorder_.search(text_st, fol_text); });
    pump_until([] { return false; }, 0);
    log_before_ = log_text().size();
  }
  void TearDown() override {
    recorder_.release();
    quillaby::join_worker();
    pump_until([] { return false; }, 0);
    quillaby::set_search_function({});
  }
  // What the log gained during this test.
  std::string new_log() { return log_text().substr(log_before_); }

  SearchRecorder recorder_;
  std::size_t log_before_ = 0;
};

TEST_F(DropTarget, DataThatCannotBeFetchedStartsNothing) {
  ASSERT_EQ(the_gui->mode(), quillaby::Mode::search) << "setting.ini must select search mode";
  struct Row {
    const char* name;
    std::function<std::unique_ptr<MyURLDropTarget>()> make;
  };
  const Row rows[] = {
      // The toolkit's own fetch, with no drag under way.
      {"no drag in progress", [] { return std::make_unique<MyURLDropTarget>(*the_gui); }},
      {"a source whose data fails",
       [] { return std::make_unique<ScriptedDrop>(*the_gui, std::nullopt); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto target = row.make();
    EXPECT_EQ(target->OnData(5, 5, wxDragCopy), wxDragNone);
    pump_until([] { return false; }, 0);
    EXPECT_TRUE(quillaby::run_state().end_flag.load()) << "a run was started";
    EXPECT_TRUE(quillaby::run_state().queue_lists.empty());
  }
  quillaby::join_worker();
  pump_until([] { return false; }, 0);
  EXPECT_TRUE(recorder_.calls().empty());
  EXPECT_EQ(new_log(), "");
}

TEST_F(DropTarget, DroppedAddressStartsARunAndADropDuringItIsQueued) {
  ASSERT_EQ(the_gui->mode(), quillaby::Mode::search) << "setting.ini must select search mode";
  const std::string search_page = "https://www.flickr.com/search/?text=%E7%8C%AB";
  // Not one of the service's own addresses, so it is queued and searched as text.
  const std::string user_page = "https://example.com/photos/12345@N01";
  recorder_.hold();

  ScriptedDrop first(*the_gui, search_page);
  EXPECT_EQ(first.OnData(5, 5, wxDragCopy), wxDragCopy);
  ASSERT_TRUE(pump_until([&] { return recorder_.calls().size() == 1; })) << "no search started";
  EXPECT_EQ(recorder_.calls()[0], std::make_pair(std::string("%E7%8C%AB"), std::string("猫")));

  // The run is held in its first search: the next drop waits in the queue.
  ScriptedDrop second(*the_gui, user_page);
  EXPECT_EQ(second.OnData(7, 7, wxDragMove), wxDragMove);
  const std::string queued = user_page + "をキューに追加します。";
  ASSERT_TRUE(pump_until([&] { return new_log().find(queued) != std::string::npos; }))
      << "the log holds: " << new_log();

  recorder_.release();
  ASSERT_TRUE(pump_until([] { return quillaby::run_state().end_flag.load(); }))
      << "the run did not end";
  quillaby::join_worker();
  pump_until([&] { return new_log().find("終わりました。") != std::string::npos; });

  // The queued text is searched as it came, percent-encoded, in the same run.
  const std::vector<std::pair<std::string, std::string>> searched{
      {"%E7%8C%AB", "猫"}, {"https%3A//example.com/photos/12345%40N01", user_page}};
  EXPECT_EQ(recorder_.calls(), searched);
  const std::vector<std::string> expected{search_page + "をダウンロードします。", queued,
                                          "1個のキューを処理します。。",
                                          "1個目のキューを処理します。。", "終わりました。"};
  EXPECT_EQ(lines_of(new_log()), expected);
}

// Two addresses in one drop (a URI list, as a browser hands over a
// selection of links), dropped on the log: the log takes them as the window
// does, the first starting the run and the second queued.
TEST_F(DropTarget, TwoAddressesDroppedOnTheLogAreTwoRequests) {
  wxTextCtrl* log = find_log(the_gui->frame());
  ASSERT_NE(log, nullptr);
  auto* own = dynamic_cast<MyURLDropTarget*>(log->GetDropTarget());
  ASSERT_NE(own, nullptr) << "the log takes no drops of its own";
  recorder_.hold();
  const std::string first = "https://www.flickr.com/search/?text=%E7%8C%AB";
  const std::string second = "https://example.com/photos/12345@N01";
  ScriptedDrop drop(*the_gui, first + "\r\n# a comment line\r\n" + second + "\r\n");
  EXPECT_EQ(drop.OnData(5, 5, wxDragCopy), wxDragCopy);
  ASSERT_TRUE(pump_until([&] { return recorder_.calls().size() == 1; })) << "no search started";
  const std::string queued = second + "をキューに追加します。";
  ASSERT_TRUE(pump_until([&] { return new_log().find(queued) != std::string::npos; }))
      << "the log holds: " << new_log();
  recorder_.release();
  ASSERT_TRUE(pump_until([&] { return recorder_.calls().size() == 2; }))
      << "the second address was not searched";
  EXPECT_EQ(recorder_.calls()[0].second, "猫");
  EXPECT_EQ(recorder_.calls()[1].first, "https%3A//example.com/photos/12345%40N01");
}

}  // namespace

GUI_class* window_under_test() { return the_gui; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
    std::fprintf(stderr, "ondata_test: the toolkit did not start (no display?)\n");
    return 1;
  }
  int status = 1;
  {
    // Reads ./setting.ini and shows the window, as the program does.
    auto gui = std::make_unique<GUI_class>();
    the_gui = gui.get();
    wxTheApp->SetTopWindow(gui->frame());
    if (!pump_until([] { return find_log(the_gui->frame()) != nullptr; })) {
      std::fprintf(stderr, "ondata_test: the window has no log\n");
    } else {
      status = RUN_ALL_TESTS();
    }
    quillaby::join_worker();
    // Everything the worker queued is applied before the window goes.
    pump_until([] { return false; }, 0);
    wxEntryCleanup();
    the_gui = nullptr;
  }
  return status;
}
