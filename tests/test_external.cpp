// The wget routes, with the real wget against a local server: saved bodies,
// the garbage rule, no truncated file after a failure, and addresses that
// look like options.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/settings.h"
#include "download/external.h"
#include "download/save.h"
#include "dupstore/store.h"
#include "local_server.h"
#include "recording_gui.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty folder, a running local server and a GUI that records what it is told.
// The checks compare the whole list of files in the folder, so a stray temporary fails them as
// surely as a wrong result.
class ExternalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are shared by the whole process, so they go back to their defaults before each
    // test; otherwise flags set by one test would reach the next.
    settings() = Settings{};
    // The process number keeps tests run side by side apart. A folder left by an earlier process
    // with the same number is cleared first.
    dir_ = fs::temp_directory_path() / ("qb_external_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_.Get("/big.jpg", [](const httplib::Request&, httplib::Response& res) {
      // Four opening bytes of a JPEG and 4,996 more make 5,000, a size that is kept. /small.jpg
      // starts the same way but has only 100 bytes and is removed as garbage.
      res.set_content("\xFF\xD8\xFF\xE0" + std::string(4996, 'B'), "image/jpeg");
    });
    server_.Get("/small.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xFF\xD8\xFF\xE0" + std::string(96, 's'), "image/jpeg");
    });
    server_.Get("/small.mp4", [](const httplib::Request&, httplib::Response& res) {
      // The length 16 is given because the text holds NULs. It forms an MP4 ftyp box whose first
      // four bytes state its size, 0x10 = 16. The literal is split after \x10, as the f that
      // follows would otherwise be read as another hex digit.
      res.set_content(std::string("\0\0\0\x10"
                                  "ftypisom\0\0\x02\0",
                                  16) +
                          std::string(84, 'v'),
                      "video/mp4");
    });
    // A sign-in page where a file was expected, as the service's web site
    // answers its download address to a visitor.
    server_.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html>" + std::string(30000, ' ') + "</html>", "video/mp4");
    });
    server_.Get("/missing.jpg", [](const httplib::Request&, httplib::Response& res) {
      // The body is larger than that of /big.jpg, so it cannot be dropped for its size: the status
      // alone must keep it from being saved.
      res.status = 404;
      res.set_content(std::string(6000, 'e'), "text/html");
    });
    // Announces 100,000 bytes and closes the connection halfway.
    server_.Get("/cut.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "image/jpeg",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call, at offset 0, sends 50,000 bytes. The second
                                 // comes at offset 50,000 and returns false, which ends the
                                 // response short of the announced length.
                                 if (offset >= 50000) return false;
                                 const std::string half(50000, 'c');
                                 sink.write(half.data(), half.size());
                                 return true;
                               });
    });
    ASSERT_TRUE(local_.start());
  }
  void TearDown() override {
    local_.stop();
    fs::remove_all(dir_);
  }
  std::string url(const std::string& path) { return local_.base() + path; }
  std::string in_dir(const std::string& name) { return (dir_ / name).string(); }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  test::LocalServer local_;
  // This refers into local_, which must therefore be declared first.
  httplib::Server& server_ = local_.server;
  test::RecordingGui gui_;
};

TEST_F(ExternalTest, SavesKeepsOrRemovesAsTheRulesSay) {
  struct Row {
    const char* name;
    bool video;
    std::string path;
    std::vector<std::string> files_after;
    // Reports and refusals are counted apart. A failed fetch gives one report and no line, while a
    // body of the wrong type gives a line and no report.
    int reports;
    bool garbage_line;
    std::string refused;  // the refusal's line after the address, or ""
  };
  const std::vector<Row> rows = {
      {"a real image is kept", false, "/big.jpg", {"out"}, 0, false, ""},
      {"a small video body is deleted as garbage", true, "/small.mp4", {}, 0, true, ""},
      {"an error status leaves nothing", false, "/missing.jpg", {}, 1, false, ""},
      {"a body cut off halfway leaves nothing", false, "/cut.jpg", {}, 1, false, ""},
      {"a body cut off halfway leaves nothing (video)", true, "/cut.jpg", {}, 1, false, ""},
      {"an HTML page is no image",
       false,
       "/page.html",
       {},
       0,
       false,
       ":画像ではないので保存しません。"},
      {"an HTML page is no video",
       true,
       "/page.html",
       {},
       0,
       false,
       ":動画ではないので保存しません。"},
      {"a real image is no video",
       true,
       "/big.jpg",
       {},
       0,
       false,
       ":動画ではないので保存しません。"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    gui_.clear();
    const std::string out = in_dir("out");
    FileToSave file{r.video ? FileToSave::Kind::video : FileToSave::Kind::image,
                    url(r.path),
                    out,
                    "",
                    {"t", "a;b", "d", "o", ""},
                    "",
                    ""};
    settings().wget_flag = 1;
    down_main(file, gui_);
    EXPECT_EQ(files(), r.files_after);  // never a temporary left behind
    EXPECT_EQ(gui_.error_reports(), r.reports);
    EXPECT_EQ(gui_.has_line(out + ":ゴミファイルを削除します。"), r.garbage_line);
    EXPECT_EQ(gui_.error_lines(), r.refused.empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{url(r.path) + r.refused});
    // Every row saves to the same name, and a file already there would be left alone, so the next
    // row needs the name free.
    fs::remove(out);
  }
}

// wget's body is tested for garbage before it takes its name: a kill at the
// garbage line leaves nothing there. A body rightly removed is no fault:
// neither its times nor its digest are looked for.
TEST_F(ExternalTest, GarbageNeverTakesItsName) {
  // The store lies beside the folder, not in it, so files() does not list it.
  const fs::path store = dir_.string() + ".hash.db";
  create_store(store.string());
  store_options().path = store.string();
  // With the digest and the times both switched on, a step that looked for the removed file would
  // have something to fail on; the zero reports expected below show that none did.
  settings().hash_sqlite = 1;
  settings().time_fix = 1;
  settings().wget_flag = 1;
  for (const bool video : {false, true}) {
    SCOPED_TRACE(video ? "video" : "image");
    gui_.clear();
    const std::string out = in_dir(video ? "out.mp4" : "out.jpg");
    // Empty means the garbage line never came, which is a different failure from the file being
    // there when it did.
    std::optional<bool> at_garbage_line;
    // The callback runs while down_main is still working, so it sees the folder at the moment of
    // the message and not after the clean-up.
    gui_.on_mes = [&](const std::string& text) {
      if (text == out + ":ゴミファイルを削除します。") at_garbage_line = fs::exists(out);
    };
    FileToSave file{video ? FileToSave::Kind::video : FileToSave::Kind::image,
                    url(video ? "/small.mp4" : "/small.jpg"),
                    out,
                    "",
                    {"t", "", "", "", "2015-07-04 12:34:56"},
                    "",
                    ""};
    down_main(file, gui_);
    // The callback refers to variables of this round and must not outlive them.
    gui_.on_mes = nullptr;
    ASSERT_TRUE(at_garbage_line.has_value());
    EXPECT_FALSE(*at_garbage_line);
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(gui_.error_reports(), 0) << ::testing::PrintToString(gui_.error_texts());
  }
  // SetUp resets the settings but not the store options, so they are put back here.
  store_options() = StoreOptions{};
  fs::remove(store);
}

TEST_F(ExternalTest, AnAddressThatLooksLikeAnOptionIsNeverReadAsOne) {
  const fs::path cwd = fs::current_path();
  // Read as an option, -Oevil would make wget write a file named evil in the current folder.
  // Running inside dir_ makes such a file show up in files().
  fs::current_path(dir_);
  wget_down("-Oevil", in_dir("out"), gui_);
  wget_video_down("--output-document=evil2", in_dir("out2"), gui_);
  // The old folder is restored before TearDown removes this one.
  fs::current_path(cwd);
  EXPECT_EQ(files(), std::vector<std::string>{});
  // Each of the two calls must report its failure once.
  EXPECT_EQ(gui_.error_reports(), 2);
}

TEST_F(ExternalTest, AnExistingFileIsLeftAlone) {
  const std::string out = in_dir("keep.jpg");
  std::ofstream(out) << std::string(4500, 'k');
  // The server would send 5,000 bytes and the file holds 4,500 of another letter, so any
  // overwriting or appending would show.
  wget_down(url("/big.jpg"), out, gui_);
  std::ifstream in(out);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, std::string(4500, 'k'));
  EXPECT_EQ(files(), std::vector<std::string>{"keep.jpg"});
  EXPECT_EQ(gui_.error_reports(), 1);
}

TEST_F(ExternalTest, MissingWgetIsReported) {
  wget_program() = "quillaby-no-such-wget";
  wget_video_down(url("/big.jpg"), in_dir("v.mp4"), gui_);
  // The program name is shared by the process, so it is put back before the checks; later tests
  // need the real wget.
  wget_program() = "wget";
  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillaby
