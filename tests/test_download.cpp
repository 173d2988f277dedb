// Image and video saving against a local fake service: naming, skip, the
// garbage rule, the wget_flag routes, and what a failed transfer leaves
// behind (nothing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "core/md5.h"
#include "core/settings.h"
#include "download/save.h"
#include "dupstore/store.h"
#include "fake_service.h"
#include "net/http.h"
#include "recording_gui.h"
#include "service_test.h"
#include "test_files.h"

namespace quillaby {
namespace {

using test::names_in;
using test::read_all;

namespace fs = std::filesystem;
using test::FakeFile;
using test::FakeService;
using test::RecordingGui;

// An empty part is found in any text, so a check made with one passes whatever was reported.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DownloadTest : public test::ServiceTest {
 protected:
  // What goes wrong in a transfer is reported to gui and does not leave down_main as an exception,
  // so tests call save and then look at gui and at the folder. The fifth string, empty here, is
  // the place where a later test puts a date and time.
  void save(const std::string& url) {
    down_main(image_file(url, {"t", "a;b", "d", "o", ""}, ""), gui);
  }
};

TEST_F(DownloadTest, GarbageBoundary) {
  struct Row {
    std::size_t size;
    bool kept;
  };
  // The garbage rule turns between 4000 and 4001 bytes: a body of 4000 is removed, one of 4001
  // stays. An empty body counts as garbage too, and is not reported as an error.
  const Row rows[] = {{0, false}, {1, false}, {4000, false}, {4001, true}, {250000, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE("body of " + std::to_string(row.size) + " bytes");
    const std::string name = "g" + std::to_string(row.size) + ".jpg";
    service.add_image("/img/" + name, row.size);
    gui.clear();
    save(service.url("/img/" + name));
    EXPECT_TRUE(gui.has_line(service.url("/img/" + name) + "をダウンロードします。"));
    EXPECT_EQ(gui.has_line(path_of(name) + ":ゴミファイルを削除します。"), !row.kept);
    EXPECT_EQ(fs::exists(path_of(name)), row.kept);
    if (row.kept) {
      EXPECT_EQ(read_all(path_of(name)), FakeService::image_bytes("/img/" + name, row.size));
    }
    EXPECT_EQ(gui.error_reports(), 0);
  }
  // The names are compared in text order, not by size, so g250000.jpg stands before g4001.jpg.
  // Comparing the whole list also shows that no temporary or garbage file is left beside the two
  // kept ones.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"g250000.jpg", "g4001.jpg"}));
}

// The garbage test comes before a body takes its name: a run killed while
// the garbage line is logged, the moment of the test, leaves no garbage
// where a saved image belongs, on either store setting.
TEST_F(DownloadTest, GarbageNeverTakesItsNameEvenForAMoment) {
  // The store sits beside the download folder, not in it: a dir of /tmp/x gives /tmp/x.db. This
  // needs a dir without a trailing slash, since filename() would then be empty. Being outside the
  // folder, the store is removed by the test itself at the end.
  const fs::path store = fs::path(dir).parent_path() / (fs::path(dir).filename().string() + ".db");
  create_store(store.string());
  store_options().path = store.string();
  for (const long long hash_sqlite : {0, 1}) {
    SCOPED_TRACE(hash_sqlite);
    settings().hash_sqlite = hash_sqlite;
    const std::string name = "g" + std::to_string(hash_sqlite) + ".jpg";
    service.add_image("/img/" + name, 3000);
    // What a kill at the garbage line would leave at the file's name.
    std::optional<bool> at_garbage_line;
    // The callback runs while down_main is logging, so it sees the disk as it is at that moment,
    // not after the call is over. It holds references to this turn's name and at_garbage_line, and
    // is therefore taken off again before either goes out of scope.
    gui.on_mes = [&](const std::string& text) {
      if (text == path_of(name) + ":ゴミファイルを削除します。")
        at_garbage_line = fs::exists(path_of(name));
    };
    down_main(image_file(service.url("/img/" + name), {}, ""), gui);
    gui.on_mes = nullptr;
    // An empty optional means the garbage line was not logged at all. Without this check that case
    // could not be told from a line logged while no file was there.
    ASSERT_TRUE(at_garbage_line.has_value());
    EXPECT_FALSE(*at_garbage_line);
    EXPECT_FALSE(fs::exists(path_of(name)));
    EXPECT_EQ(gui.error_reports(), 0);
  }
  store_options() = StoreOptions{};
  fs::remove(store);
}

// A body the garbage rule removed has no times to set: with time_fix on,
// nothing is reported for it.
TEST_F(DownloadTest, RemovedGarbageIsNoTimeSettingFault) {
  settings().time_fix = 1;
  service.add_image("/img/small.jpg", 100);
  // The fifth string gives a time to set, so with time_fix on there is work to do for a kept file.
  // The 100-byte body is removed first, and a try at setting the time of the missing path would
  // show up as an error report.
  down_main(image_file(service.url("/img/small.jpg"), {"", "", "", "", "2015-07-04 12:34:56"}, ""),
            gui);
  EXPECT_TRUE(gui.has_line(path_of("small.jpg") + ":ゴミファイルを削除します。"));
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
}

// The caller says whether it wants a fetched file's digest; nothing else
// (no catalogue, no sidecars here) decides it. A file already there was not
// fetched, and its digest is left to whoever needs it.
TEST_F(DownloadTest, DigestIsLeftWhenTheCallerAsksForIt) {
  struct Row {
    const char* name;
    bool digest;
    bool there_before;
  };
  const Row rows[] = {
      {"asked", true, false}, {"not asked", false, false}, {"there before", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a name of its own (d_10, d_00, d_11): a file kept by an earlier row would
    // otherwise be found in place and skipped.
    const std::string name =
        std::string("d_") + (row.digest ? "1" : "0") + (row.there_before ? "1" : "0") + ".jpg";
    service.add_image("/img/" + name, 6000);
    if (row.there_before) std::ofstream(path_of(name)) << std::string(5000, 'x');
    FileToSave f = image_file(service.url("/img/" + name), {}, "");
    f.digest = row.digest;
    // The count is compared right after down_main and before md5_of_file is called in the last
    // check, so that call cannot disturb the comparison. The next row takes a fresh starting
    // value.
    const long long before = files_digested();
    const SaveResult r = down_main(f, gui);
    EXPECT_EQ(files_digested(), before);
    ASSERT_TRUE(r.kept);
    EXPECT_EQ(r.md5, row.digest && !row.there_before ? md5_of_file(path_of(name)) : "");
  }
  EXPECT_EQ(gui.error_reports(), 0);
}

TEST_F(DownloadTest, SavedImageIsSkippedNextTime) {
  service.add_image("/img/p1.jpg", 5000);
  save(service.url("/img/p1.jpg"));
  gui.clear();
  save(service.url("/img/p1.jpg"));
  // The whole list is compared, so the skip line must stand alone, with no download line before
  // it. The service keeps its record from the first save, and one entry there means the second
  // save sent no request for the file.
  EXPECT_EQ(gui.lines(), std::vector<std::string>{path_of("p1.jpg") + "重複をスルーします。"});
  EXPECT_EQ(service.file_targets(), std::vector<std::string>{"/img/p1.jpg"});
}

// The four bytes already there are far below the garbage threshold, yet they stay: the skip comes
// before both the fetch and the garbage rule.
TEST_F(DownloadTest, ExistingFileIsNeitherFetchedNorChanged) {
  service.add_image("/img/p2.jpg", 5000);
  std::ofstream(path_of("p2.jpg")) << "mine";
  save(service.url("/img/p2.jpg"));
  EXPECT_EQ(gui.lines(), std::vector<std::string>{path_of("p2.jpg") + "重複をスルーします。"});
  EXPECT_TRUE(service.targets().empty());
  EXPECT_EQ(read_all(path_of("p2.jpg")), "mine");
}

// The characters !, * and : are dropped from the saved name, but the request still carries them:
// the bytes expected below are those made for the uncleaned target.
TEST_F(DownloadTest, FileNameIsTheCleanedLastSegment) {
  service.add_image("/img/a!b*c:d.jpg", 6000);
  save(service.url("/img/a!b*c:d.jpg"));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"abcd.jpg"});
  EXPECT_EQ(read_all(path_of("abcd.jpg")), FakeService::image_bytes("/img/a!b*c:d.jpg", 6000));
}

// Nothing follows the last slash, so the file name is empty and the path becomes dir plus a slash.
// That is the folder itself, which exists, and so it is treated like a file saved earlier.
TEST_F(DownloadTest, AddressEndingInSlashMeetsTheFolderAndIsSkipped) {
  save(service.url("/img/"));
  EXPECT_EQ(gui.lines(), std::vector<std::string>{dir + "/" + "重複をスルーします。"});
  EXPECT_TRUE(service.targets().empty());
}

// The download line is logged even though no request follows, so that line alone does not show
// that a transfer was started.
TEST_F(DownloadTest, WgetFlagOtherThanZeroOrOneFetchesNothing) {
  service.add_image("/img/w.jpg", 6000);
  const std::string url = service.url("/img/w.jpg");
  settings().wget_flag = 2;
  save(url);
  EXPECT_EQ(gui.lines(), std::vector<std::string>{url + "をダウンロードします。"});
  EXPECT_TRUE(service.targets().empty());
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(DownloadTest, CutOffBodyLeavesNoFileAndNoTemporary) {
  FakeFile f;
  f.size = 3 * 1024 * 1024;
  f.cut_at = 1536 * 1024;  // past the first 1 MiB write
  service.add_file("/img/cut.jpg", f);
  const std::string url = service.url("/img/cut.jpg");
  save(url);
  ASSERT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], url));
  // A cut-off transfer must end at the error report. Going on to the garbage rule would log a
  // second, misleading reason for the missing file.
  EXPECT_FALSE(gui.has_line(path_of("cut.jpg") + ":ゴミファイルを削除します。"));
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(DownloadTest, ErrorStatusIsReportedAndItsBodyNotKept) {
  for (int status : {400, 403, 404, 410, 500, 503}) {
    SCOPED_TRACE("status " + std::to_string(status));
    const std::string target = "/img/e" + std::to_string(status) + ".jpg";
    FakeFile f;
    f.status = status;
    f.body = std::string(20000, 'x');  // far above the garbage threshold
    f.content_type = "text/html";
    service.add_file(target, f);
    gui.clear();
    save(service.url(target));
    ASSERT_EQ(gui.error_reports(), 1);
    EXPECT_TRUE(contains(gui.error_texts()[0], std::to_string(status)));
    EXPECT_TRUE(contains(gui.error_texts()[0], service.url(target)));
    EXPECT_TRUE(names_in(dir).empty());
  }
}

// Unlike save, http_get_text has no gui to report to and throws. The test catches the exception by
// hand because it needs the text, which must name both the status and the address.
TEST_F(DownloadTest, TextAnswerWithErrorStatusThrows) {
  FakeFile f;
  f.status = 503;
  f.body = "busy";
  f.content_type = "text/plain";
  service.add_file("/busy", f);
  try {
    (void)http_get_text(service.url("/busy"));
    ADD_FAILURE() << "no HttpError";
  } catch (const HttpError& e) {
    EXPECT_TRUE(contains(e.what(), "503")) << e.what();
    EXPECT_TRUE(contains(e.what(), service.url("/busy"))) << e.what();
  }
  // Ten bytes come back whole: the garbage rule belongs to saving images, not to fetching text.
  service.add_image("/ok.txt", 10);
  EXPECT_EQ(http_get_text(service.url("/ok.txt")), FakeService::image_bytes("/ok.txt", 10));
}

TEST_F(DownloadTest, RedirectsAreFollowedUpToTen) {
  struct Row {
    int hops;
    bool saved;
  };
  for (const Row row : {Row{1, true}, Row{10, true}, Row{11, false}}) {
    SCOPED_TRACE(std::to_string(row.hops) + " redirects");
    const std::string tag = "r" + std::to_string(row.hops);
    const std::string final_target = "/img/" + tag + "-final.jpg";
    service.add_image(final_target, 7000);
    // Builds the chain. With 10 hops, /hop/r10/0 answers 302 to /hop/r10/1, that one answers 301
    // to /hop/r10/2, and so on until /hop/r10/9 points to the final image. Inner steps give a bare
    // path and the last a full address, so both forms of redirect are followed.
    for (int k = 0; k < row.hops; ++k) {
      FakeFile hop;
      hop.status = k % 2 == 0 ? 302 : 301;
      hop.redirect_to = k + 1 == row.hops ? service.url(final_target)
                                          : "/hop/" + tag + "/" + std::to_string(k + 1);
      service.add_file("/hop/" + tag + "/" + std::to_string(k), hop);
    }
    const std::string url = service.url("/hop/" + tag + "/0");
    gui.clear();
    // The file is named after the address asked for, not the final one.
    save(url);
    EXPECT_EQ(fs::exists(path_of("0")), row.saved);
    EXPECT_EQ(gui.error_reports(), row.saved ? 0 : 1);
    if (row.saved) {
      EXPECT_EQ(read_all(path_of("0")), FakeService::image_bytes(final_target, 7000));
      // Every row asks for an address ending in /0 and so saves under the same name. A file left
      // here would make the next row skip its download, and would fail the empty-folder check
      // below.
      fs::remove(path_of("0"));
    }
    EXPECT_TRUE(names_in(dir).empty());
  }
}

TEST_F(DownloadTest, RedirectToAnotherProtocolIsRefused) {
  for (const std::string to : {"file:///etc/hostname", "ftp://127.0.0.1/x.jpg"}) {
    SCOPED_TRACE(to);
    FakeFile hop;
    hop.redirect_to = to;
    service.add_file("/img/away.jpg", hop);
    gui.clear();
    save(service.url("/img/away.jpg"));
    // The empty folder alone would prove little, because a short local file could have been read
    // and then removed as garbage. The error report is what shows the redirect was refused.
    EXPECT_EQ(gui.error_reports(), 1);
    EXPECT_TRUE(names_in(dir).empty());
  }
}

TEST_F(DownloadTest, StalledBodyEndsAtTheIdleTimeOut) {
  set_transfer_timeouts({std::chrono::milliseconds(1000), std::chrono::milliseconds(800)});
  FakeFile f;
  f.size = 200000;
  f.stall_at = 70000;
  // The pause is far longer than the 800 ms limit. Without a working limit the body would arrive
  // whole after a minute and be saved with no error.
  f.stall_for = std::chrono::seconds(60);
  service.add_file("/img/stall.jpg", f);
  save(service.url("/img/stall.jpg"));
  ASSERT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], service.url("/img/stall.jpg")));
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(DownloadTest, SilentServerEndsAtTheIdleTimeOut) {
  // The answer's headers never come: the handler holds on until released.
  // Shared with the handlers, which may outlive this test body by a moment.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  service.on_request([release](const std::string&) {
    // The wait is bounded at 3000 turns of 10 ms, about 30 seconds, so a handler ends even if
    // release is never set. That is still far beyond the time-outs under test.
    for (int k = 0; k < 3000 && !*release; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  service.add_image("/img/late.jpg", 9000);
  const Timeouts quick{std::chrono::milliseconds(1000), std::chrono::milliseconds(800)};
  EXPECT_THROW(http_get_to_file(service.url("/img/late.jpg"), path_of("late.jpg"), quick),
               HttpError);
  EXPECT_THROW(http_get_text(service.url("/services/rest/?page=1"), quick), HttpError);
  *release = true;
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(DownloadTest, NothingListeningIsReported) {
  save("http://127.0.0.1:1/img/none.jpg");
  ASSERT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], "http://127.0.0.1:1/img/none.jpg"));
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(DownloadTest, SlowBodyArrivesWhole) {
  // Pauses shorter than the idle time-out do not end a transfer.
  set_transfer_timeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  FakeFile f;
  // This is 655483 bytes, not a whole number of 64 KiB blocks, so losing a short last piece would
  // show in the comparison below.
  f.size = 10 * 64 * 1024 + 123;
  f.piece_delay = std::chrono::milliseconds(30);
  service.add_file("/img/slow.jpg", f);
  save(service.url("/img/slow.jpg"));
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_EQ(read_all(path_of("slow.jpg")), FakeService::image_bytes("/img/slow.jpg", f.size));
}

TEST_F(DownloadTest, FailedTransferLeavesAnExistingFileAlone) {
  // The body goes to a temporary that replaces the path only when complete.
  std::ofstream(path_of("keep.jpg")) << "earlier";
  FakeFile f;
  f.size = 50000;
  f.cut_at = 20000;
  service.add_file("/img/keep.jpg", f);
  // Calls urlopen_down directly: down_main would see the existing file and skip it, and the
  // failing transfer would not be tried.
  urlopen_down(service.url("/img/keep.jpg"), path_of("keep.jpg"), gui);
  EXPECT_EQ(gui.error_reports(), 1);
  EXPECT_EQ(read_all(path_of("keep.jpg")), "earlier");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.jpg"});
}

TEST_F(DownloadTest, VideoIsSavedByIdWithoutGarbageTest) {
  // At 3000 bytes an image would be removed as garbage, so the kept file shows that videos are
  // exempt. The name comes from the id passed in, 77 giving 77.mp4, and not from the address.
  service.add_video_file("/video_download.gne?id=77", 3000);
  const std::string url = service.url("/video_download.gne?id=77");
  down_main(video_file(url, "77", ""), gui);
  EXPECT_EQ(gui.lines(), std::vector<std::string>{url + "をダウンロードします。"});
  EXPECT_EQ(read_all(path_of("77.mp4")),
            FakeService::video_bytes("/video_download.gne?id=77", 3000));

  gui.clear();
  down_main(video_file(url, "77", ""), gui);
  EXPECT_EQ(gui.lines(), std::vector<std::string>{path_of("77.mp4") + "重複をスルーします。"});
  EXPECT_EQ(service.file_targets().size(), 1u);
}

}  // namespace
}  // namespace quillaby
