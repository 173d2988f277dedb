// The catalogue against the fake service: what a run records, re-runs that
// ask only for what is new, stopped walks over windows that go on where they
// stopped, and the check of the files on disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "catalog/catalog.h"
#include "catalog/verify.h"
#include "core/md5.h"
#include "core/settings.h"
#include "core/stop.h"
#include "download/save.h"
#include "fake_service.h"
#include "search/account_tidy.h"
#include "search/page_loop.h"
#include "search/sidecar_step.h"
#include "search/source_sync.h"
#include "service_test.h"
#include "test_files.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeService;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string md5_of(const std::string& bytes) {
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  return md5.hex();
}

// Files a search handled, from its skip and download lines.
std::set<std::string> handled(const std::vector<std::string>& lines) {
  static const std::string skip = "重複をスルーします。";
  std::set<std::string> out;
  for (const auto& line : lines)
    if (line.size() > skip.size() &&
        line.compare(line.size() - skip.size(), skip.size(), skip) == 0)
      out.insert(line.substr(0, line.size() - skip.size()));
  return out;
}

// "前回（YYYY-MM-DD HH:MM）以降の投稿だけを取得します。"
bool is_since_line(const std::string& line) {
  const std::string head = "前回（", tail = "）以降の投稿だけを取得します。";
  const std::string shape = "dddd-dd-dd dd:dd";
  if (line.size() != head.size() + shape.size() + tail.size() || line.rfind(head, 0) != 0 ||
      line.compare(head.size() + shape.size(), tail.size(), tail) != 0)
    return false;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const char c = line[head.size() + k];
    if (shape[k] == 'd' ? c < '0' || c > '9' : c != shape[k]) return false;
  }
  return true;
}

class CatalogTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service.set_compression(false);
    settings().connections = 1;
    settings()._o = 1;
    gui.set_mode(Mode::search);
    catalog_ = dir + ".catalog.db";
    catalog_options() = CatalogOptions{};
    catalog_options().path = catalog_;
  }
  void TearDown() override {
    catalog_options() = CatalogOptions{};
    for (const char* tail : {"", "-wal", "-shm"}) fs::remove(catalog_ + tail);
    ServiceTest::TearDown();
  }

  void run() {
    set_run_stop(std::stop_source{});
    gui.clear();
    service.clear_log();
    flicker_main_loop("cat", "cat", gui);
  }

  // Photos uploaded evenly over [first, last]; with `saved` their files are
  // already on disk (handling one costs a skip line, no transfer), otherwise
  // the service serves an image of 6,000 bytes for each.
  std::vector<json> photos(long long n, long long first, long long last, long long first_id,
                           bool saved) {
    auto out = test::spread_photos(n, first, last, first_id);
    for (auto& p : out) {
      const std::string name = p["id"].get<std::string>() + "_o.jpg";
      p["url_o"] = service.url("/img/" + name);
      if (saved) {
        // Bigger than garbage: a file of garbage size with no row would be
        // fetched again.
        std::ofstream(path_of(name)) << std::string(kGarbageMax + 1, 'x');
      } else {
        service.add_image("/img/" + name, 6000);
      }
    }
    return out;
  }

  // The catalogue's path of a file saved in the test's folder: the prefix
  // (the folder, without a final "/") keeps its last part.
  std::string row_of(const std::string& name) const {
    return fs::path(dir).filename().string() + "/" + name;
  }

  std::map<std::string, CatalogFile> rows() {
    std::map<std::string, CatalogFile> out;
    Catalog(catalog_).each_file([&](const CatalogFile& f) { out[f.path] = f; });
    return out;
  }

  static constexpr long long kStart = 1500000000;
  static constexpr long long kYear = 365 * 86400;
  std::string catalog_;
};

TEST_F(CatalogTest, ReRunAsksOnlyForWhatIsNewAndFullWalksAll) {
  auto all = photos(6000, kStart, kStart + kYear, 1, true);
  service.set_collection(all);
  run();
  ASSERT_EQ(gui.error_reports(), 0);
  EXPECT_EQ(rows().size(), 6000u);
  const std::size_t first_requests = service.search_targets().size();
  EXPECT_GE(first_requests, 12u);

  // Ten photos uploaded since.
  const long long now = static_cast<long long>(std::time(nullptr));
  const auto fresh = photos(10, now - 600, now - 60, 6001, false);
  all.insert(all.end(), fresh.begin(), fresh.end());
  service.set_collection(all);
  run();
  EXPECT_EQ(gui.error_reports(), 0);
  const auto lines = gui.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_since_line), 1);
  const auto searches = service.search_targets();
  ASSERT_FALSE(searches.empty());
  EXPECT_LE(searches.size(), 3u);
  // A day before the first run began, at the most.
  for (const auto& t : searches) {
    const auto at = t.find("&min_upload_date=");
    ASSERT_NE(at, std::string::npos) << t;
    const long long since = std::stoll(t.substr(at + 17));
    EXPECT_GE(since, now - 86400 - 300);
    EXPECT_LE(since, now - 86400);
  }
  std::vector<std::string> fetched = service.file_targets();
  std::sort(fetched.begin(), fetched.end());
  std::vector<std::string> expected;
  for (long long id = 6001; id <= 6010; ++id)
    expected.push_back("/img/" + std::to_string(id) + "_o.jpg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(rows().size(), 6010u);

  // --full and incremental = 0 walk the whole result set again.
  for (const bool by_setting : {false, true}) {
    SCOPED_TRACE(by_setting ? "incremental = 0" : "--full");
    catalog_options().incremental = by_setting;
    settings().incremental = by_setting ? 0 : 1;
    run();
    EXPECT_FALSE(contains(service.search_targets().at(0), "upload_date"));
    EXPECT_EQ(handled(gui.lines()).size(), 6010u);
    EXPECT_GE(service.search_targets().size(), first_requests);
  }
}

// A file of garbage size at a photo's name with no row was never a saved
// image (a run killed before its garbage test left it): it is fetched
// again. One the catalogue has a row for stays as it is.
TEST_F(CatalogTest, GarbageSizedFileWithoutARowIsFetchedAgain) {
  const auto all = photos(2, kStart, kStart + 10, 1, false);
  service.set_collection({all[1]});
  run();
  ASSERT_EQ(gui.error_reports(), 0);
  ASSERT_EQ(rows().size(), 1u);
  std::ofstream(path_of("2_o.jpg")) << "tiny";
  std::ofstream(path_of("1_o.jpg")) << "garbage";

  catalog_options().incremental = false;
  service.set_collection(all);
  run();
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_TRUE(test::read_all(path_of("1_o.jpg")) == FakeService::image_bytes("/img/1_o.jpg", 6000));
  EXPECT_TRUE(gui.has_line(path_of("1_o.jpg") + ":ゴミファイルを削除します。"));
  EXPECT_EQ(test::read_all(path_of("2_o.jpg")), "tiny");
  EXPECT_TRUE(gui.has_line(path_of("2_o.jpg") + "重複をスルーします。"));
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(CatalogTest, StoppedWindowedRunResumes) {
  constexpr long long kPhotos = 20000;
  service.set_collection(photos(kPhotos, kStart, kStart + 3 * kYear, 1, true));
  // Stopped half way through.
  service.on_search([this](long long) {
    if (service.search_targets().size() >= 20) stop_run();
  });
  run();
  const auto first = handled(gui.lines());
  const std::size_t first_requests = service.search_targets().size();
  EXPECT_EQ(gui.progress_reports().back().phase, Progress::Phase::stopped);
  EXPECT_LT(first.size(), static_cast<std::size_t>(kPhotos) * 3 / 4);
  EXPECT_GT(first.size(), static_cast<std::size_t>(kPhotos) / 4);

  service.on_search([](long long) {});
  run();
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_FALSE(gui.has_line("前回"));
  auto both = handled(gui.lines());
  // Asked for again: the first page, and the window the stop cut short.
  std::size_t again = 0;
  for (const auto& f : first) again += both.count(f);
  EXPECT_LE(again, 500u + 4000u);
  both.insert(first.begin(), first.end());
  EXPECT_EQ(both.size(), static_cast<std::size_t>(kPhotos));
  const std::size_t least = kPhotos / 500;
  const std::size_t requests = first_requests + service.search_targets().size();
  EXPECT_LE(static_cast<double>(requests), 1.3 * static_cast<double>(least)) << requests;
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kPhotos));

  // Completed now: the next run asks only for what is new.
  run();
  EXPECT_LE(service.search_targets().size(), 1u);
  EXPECT_TRUE(contains(service.search_targets().at(0), "&min_upload_date="));
}

TEST_F(CatalogTest, AFileThatFailedKeepsTheRunUnfinished) {
  // Photo 5's file is not served at first: its failure is reported.
  auto all = photos(30, kStart, kStart + kYear, 1, false);
  test::FakeFile missing;
  missing.status = 404;
  service.add_file("/img/5_o.jpg", missing);
  service.set_collection(all);
  run();
  EXPECT_GE(gui.error_reports(), 1);
  EXPECT_EQ(rows().size(), 29u);

  // Not completed, so the next run is no re-run of what is new: it walks
  // the whole search again and gets the file.
  service.add_image("/img/5_o.jpg", 6000);
  run();
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_FALSE(gui.has_line("前回"));
  EXPECT_EQ(service.file_targets(), std::vector<std::string>{"/img/5_o.jpg"});
  EXPECT_EQ(rows().size(), 30u);
  run();
  EXPECT_TRUE(contains(service.search_targets().at(0), "&min_upload_date="));
}

// Sidecars asked for after a walk without them: the next run lists the
// whole source once, fetching no file, so that every photo gets its sidecar;
// the run after it asks again only for what is new.
TEST_F(CatalogTest, ChangedSidecarsWalkTheWholeListingOnce) {
  reset_sidecar_run();
  const auto all = photos(30, kStart, kStart + kYear, 1, false);
  service.set_collection(all);
  run();
  ASSERT_EQ(gui.error_reports(), 0);
  ASSERT_EQ(service.file_targets().size(), 30u);
  run();
  ASSERT_TRUE(std::ranges::any_of(gui.lines(), is_since_line));

  settings().metadata_json = true;
  run();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_FALSE(gui.has_line("前回"));
  ASSERT_FALSE(service.search_targets().empty());
  EXPECT_FALSE(contains(service.search_targets().at(0), "&min_upload_date="));
  EXPECT_TRUE(service.file_targets().empty());
  for (const auto& p : all) {
    const std::string id = p["id"].get<std::string>();
    const std::string sidecar = path_of(id + ".json");
    ASSERT_TRUE(fs::exists(sidecar)) << sidecar;
    const json j = json::parse(test::read_all(sidecar));
    EXPECT_EQ(j.value("id", ""), id);
    EXPECT_EQ(j.at("files").at(0).at("md5"), md5_of(test::read_all(path_of(id + "_o.jpg"))));
  }

  run();
  EXPECT_TRUE(std::ranges::any_of(gui.lines(), is_since_line));
  EXPECT_TRUE(contains(service.search_targets().at(0), "&min_upload_date="));
  reset_sidecar_run();
}

// A kept file's digest, in the catalogue and in its JSON sidecar, is the
// digest of the file as it is on disk after post-processing, and the file
// is read for it at most once: not at all when the digest taken as the body
// streamed still holds, once when the EXIF tool rewrote the file.
class FileDigestTest : public test::WorkFolderTest {
 protected:
  void SetUp() override {
    WorkFolderTest::SetUp();
    reset_sidecar_run();
    service.set_compression(false);
    settings().connections = 1;
    settings()._o = 1;
    settings().metadata_json = true;
    gui.set_mode(Mode::search);
    catalog_ = dir + ".catalog.db";
    catalog_options() = CatalogOptions{};
    catalog_options().path = catalog_;
    // Stands in for the EXIF tool: any change to the file's bytes will do.
    std::ofstream(work + "/exif_write.exe") << "#!/bin/sh\nprintf '+exif' >> \"$1\"\n";
    fs::permissions(work + "/exif_write.exe", fs::perms::owner_all);
  }
  void TearDown() override {
    catalog_options() = CatalogOptions{};
    for (const char* tail : {"", "-wal", "-shm"}) fs::remove(catalog_ + tail);
    reset_sidecar_run();
    WorkFolderTest::TearDown();
  }

  std::string catalog_;
};

TEST_F(FileDigestTest, RecordedDigestIsTheFileOnDiskReadAtMostOnce) {
  struct Case {
    const char* name;
    long long exif;
    long long reads;
  };
  const Case cases[] = {{"streamed digest holds", 0, 0}, {"rewritten by the EXIF tool", 1, 1}};
  long long id = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings()._exif = c.exif;
    const std::string name = std::to_string(id) + "_o.jpg";
    auto photos = test::spread_photos(1, 1500000000, 1500000000, id++);
    photos[0]["url_o"] = service.url("/img/" + name);
    service.add_image("/img/" + name, 6000);
    service.set_page(1, test::FakePage{1, photos});
    set_run_stop(std::stop_source{});
    gui.clear();

    const long long before = files_digested();
    flicker_main_loop("cat", "cat", gui);
    EXPECT_EQ(files_digested() - before, c.reads);
    ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

    const std::string arrived = FakeService::image_bytes("/img/" + name, 6000);
    const std::string on_disk = test::read_all(path_of(name));
    EXPECT_EQ(on_disk == arrived, c.exif == 0);
    const std::string want = md5_of(on_disk);
    std::optional<CatalogFile> row;
    Catalog(catalog_).each_file([&](const CatalogFile& f) {
      if (f.path == fs::path(dir).filename().string() + "/" + name) row = f;
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->md5, want);
    const json sidecar =
        json::parse(test::read_all(path_of(photos[0]["id"].get<std::string>() + ".json")));
    EXPECT_EQ(sidecar.at("files").at(0).at("md5"), want);
  }
}

// A window is complete only when nothing went wrong during it: a report and
// a refused body both count, and both still reach the window as they would
// without the count (a refusal as an error line, which the window counts).
// Catalogue paths join to one folder with nothing inserted, and never begin
// with a separator, whatever the prefix and the sub-folder.
TEST(CatalogPathTest, RelativeToTheFolderOfThePrefix) {
  struct Case {
    const char* prefix;
    const char* saved;
    const char* row;
  };
  const Case cases[] = {
      {"./dl/", "./dl//kl00.jpg", "kl00.jpg"},  // make_folder 0
      {"./dl/", "./dl/cats/1_o.jpg", "cats/1_o.jpg"},
      {"./dl", "./dl/kl00.jpg", "dl/kl00.jpg"},  // a prefix that is no folder
      {"./dl", "./dlcats/1_o.jpg", "dlcats/1_o.jpg"},
      {"/data/p/", "/data/p//x.jpg", "x.jpg"},
      {"", "/x.jpg", "/x.jpg"},  // an empty prefix saves at the root
      {"", "cats/x.jpg", "cats/x.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.saved);
    EXPECT_EQ(catalog_path_of(c.prefix, c.saved), c.row);
    const std::string back = disk_path_of(c.prefix, c.row);
    EXPECT_EQ(fs::path(back).lexically_normal(), fs::path(c.saved).lexically_normal());
  }
}

// A catalogue written before paths were relative to one folder is mended as
// it is opened, once: a second opening changes nothing.
TEST_F(CatalogTest, OlderRowsAreMendedWhenOpened) {
  const std::string& db = catalog_;
  const auto sql = [&db](const std::string& text) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
    sqlite3_close(raw);
  };
  for (const auto& [prefix, rows, want] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>>{
           {"./dl/", {"/kl00.jpg", "cats/1_o.jpg"}, {"cats/1_o.jpg", "kl00.jpg"}},
           {"./dl", {"/kl00.jpg", "cats/1_o.jpg"}, {"dl/kl00.jpg", "dlcats/1_o.jpg"}},
       }) {
    SCOPED_TRACE(prefix);
    for (const char* tail : {"", "-wal", "-shm"}) fs::remove(db + tail);
    {
      // The older layout: the same tables, user_version 0.
      Catalog fresh(db);
    }
    sql("PRAGMA user_version = 0;");
    for (const std::string& r : rows)
      sql("INSERT INTO files(path, photo_id, label, bytes, md5, saved) VALUES('" + r +
          "', '1', 'o', 1, 'x', 0);");
    settings().local_folder = prefix;
    for (int opening = 0; opening < 2; ++opening) {
      std::vector<std::string> got;
      Catalog(db).each_file([&](const CatalogFile& f) { got.push_back(f.path); });
      EXPECT_EQ(got, want);
    }
  }
}

// Where a duplicate's bytes are kept: only a catalogued file of that
// digest that is still there as it was saved.
TEST_F(CatalogTest, TheFilesKeptWithADigestAreThoseStillThere) {
  const std::string bytes(kGarbageMax + 1, 'k');
  struct Row {
    std::string name;
    std::string md5;
    bool on_disk;
    long long recorded_bytes;
    enum class Then { nothing, moved_aside, marked_changed, made_a_link } then;
    bool found;
    std::optional<std::string> fetched = std::nullopt;
  };
  const long long size = static_cast<long long>(bytes.size());
  const std::vector<Row> table = {
      {"kept.jpg", "d", true, size, Row::Then::nothing, true},
      {"also.jpg", "d", true, size, Row::Then::nothing, true},
      {"other.jpg", "e", true, size, Row::Then::nothing, false},
      {"deleted.jpg", "d", false, size, Row::Then::nothing, false},
      {"resized.jpg", "d", true, size + 1, Row::Then::nothing, false},
      {"aside.jpg", "d", true, size, Row::Then::moved_aside, false},
      {"changed.jpg", "d", true, size, Row::Then::marked_changed, false},
      {"planted.jpg", "d", true, size, Row::Then::made_a_link, false},
      // Rewritten by a metadata writer since the store took its digest.
      {"rewritten.jpg", "x", true, size, Row::Then::nothing, true, "d"},
  };
  std::vector<std::string> want;
  {
    Catalog c(catalog_);
    for (const Row& r : table) {
      if (r.on_disk) std::ofstream(path_of(r.name)) << bytes;
      CatalogFile f;
      f.path = row_of(r.name);
      f.photo_id = "1";
      f.label = "o";
      f.bytes = r.recorded_bytes;
      f.md5 = r.md5;
      f.fetched_md5 = r.fetched;
      c.record(f, std::nullopt);
      switch (r.then) {
        case Row::Then::nothing:
          break;
        case Row::Then::moved_aside:
          // Still on disk, whole, where it was moved: only its row tells.
          fs::create_directories(path_of("removed"));
          fs::rename(path_of(r.name), path_of("removed/" + r.name));
          c.moved(f.path, row_of("removed/" + r.name));
          break;
        case Row::Then::marked_changed:
          c.mark(f.path, false);
          break;
        case Row::Then::made_a_link:
          fs::remove(path_of(r.name));
          fs::create_symlink("kept.jpg", path_of(r.name));
          break;
      }
      if (r.found) want.push_back(path_of(r.name));
    }
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept_files_with("d"), want);
  EXPECT_EQ(kept_files_with(""), std::vector<std::string>{});
  catalog_options().path.clear();
  EXPECT_EQ(kept_files_with("d"), std::vector<std::string>{});
}

// A catalogue of the layout before the digest as fetched was kept gains
// its column when opened, once, and keeps its rows; a duplicate's record
// goes once the photo has a file of its own there.
TEST_F(CatalogTest, AnOlderCatalogueGainsTheDigestAsFetched) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE files(path TEXT PRIMARY KEY, photo_id TEXT NOT NULL,"
                           " label TEXT NOT NULL, bytes INTEGER NOT NULL, md5 TEXT NOT NULL,"
                           " uploaded INTEGER, last_update INTEGER, source INTEGER,"
                           " saved INTEGER NOT NULL, damage TEXT, quality TEXT,"
                           " gone INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO files(path, photo_id, label, bytes, md5, saved)"
                           " VALUES('old.jpg', '1', 'o', 1, 'a', 0);"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  CatalogFile rewritten{"new.jpg",    "2", "o",          1,     "b", std::nullopt,
                        std::nullopt, 0,   std::nullopt, false, "c"};
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    Catalog c(catalog_);
    if (opening == 0) c.record(rewritten, std::nullopt);
    const struct {
      std::string md5;
      std::vector<std::string> paths;
    } lookups[] = {{"a", {"old.jpg"}}, {"b", {"new.jpg"}}, {"c", {"new.jpg"}}, {"d", {}}};
    for (const auto& l : lookups) {
      std::vector<std::string> got;
      for (const CatalogFile& f : c.files_with_md5(l.md5)) got.push_back(f.path);
      EXPECT_EQ(got, l.paths) << l.md5;
    }
    EXPECT_EQ(c.file("old.jpg")->fetched_md5, std::nullopt);
    EXPECT_EQ(c.file("new.jpg")->fetched_md5, std::optional<std::string>("c"));
  }

  Catalog c(catalog_);
  CatalogFile dup{"dup.jpg", "3", "o", 0, "b", std::nullopt, std::nullopt, 5, std::nullopt, false};
  c.record_same_as(dup, std::nullopt);
  EXPECT_EQ(c.same_as("dup.jpg"), std::optional<std::string>("b"));
  EXPECT_EQ(c.same_as_photos("b"), std::vector<std::string>{"3"});
  EXPECT_EQ(c.same_as("new.jpg"), std::nullopt);
  dup.md5 = "e";
  dup.bytes = 1;
  c.record(dup, std::nullopt);
  EXPECT_EQ(c.same_as("dup.jpg"), std::nullopt);
  EXPECT_EQ(c.same_as_photos("b"), std::vector<std::string>{});
}

TEST(FaultCountingGuiTest, CountsReportsAndRefusals) {
  test::RecordingGui inner;
  FaultCountingGui counting(inner);
  counting.mes("a plain line", 1);
  EXPECT_EQ(counting.faults(), 0);
  counting.error_mes(std::make_exception_ptr(std::runtime_error("x")), 1);
  EXPECT_EQ(counting.faults(), 1);
  EXPECT_EQ(inner.error_reports(), 1);
  counting.error_line("http://x/1.mp4:refused");
  EXPECT_EQ(counting.faults(), 2);
  EXPECT_EQ(inner.error_lines(), std::vector<std::string>{"http://x/1.mp4:refused"});
}

TEST_F(CatalogTest, VerifyFindsDamageAndTheNextRunRestoresIt) {
  service.set_collection(photos(30, kStart, kStart + kYear, 1, false));
  run();
  ASSERT_EQ(gui.error_reports(), 0);
  const auto before = rows();
  ASSERT_EQ(before.size(), 30u);
  const CatalogFile& row = before.at(row_of("7_o.jpg"));
  EXPECT_EQ(row.photo_id, "7");
  EXPECT_EQ(row.label, "o");
  EXPECT_EQ(row.bytes, 6000);
  EXPECT_EQ(row.md5, md5_of(FakeService::image_bytes("/img/7_o.jpg", 6000)));
  ASSERT_TRUE(row.uploaded);
  EXPECT_GE(*row.uploaded, kStart);
  EXPECT_GT(row.saved, kStart + kYear);

  std::ostringstream clean;
  EXPECT_EQ(verify_catalog(catalog_, settings().local_folder, clean, {}).checked, 30);
  EXPECT_EQ(clean.str(), "");

  fs::remove(path_of("7_o.jpg"));
  fs::resize_file(path_of("12_o.jpg"), 3000);
  std::ostringstream out;
  long long reported = 0;
  const VerifyCounts counts = verify_catalog(catalog_, settings().local_folder, out,
                                             [&](long long done, long long) { reported = done; });
  // In path order.
  EXPECT_EQ(out.str(),
            "changed: " + path_of("12_o.jpg") + "\nmissing: " + path_of("7_o.jpg") + "\n");
  EXPECT_EQ(counts.checked, 30);
  EXPECT_EQ(counts.missing, 1);
  EXPECT_EQ(counts.changed, 1);
  EXPECT_EQ(reported, 30);

  // The search's next run asks only for what is new, and for the two.
  run();
  EXPECT_EQ(gui.error_reports(), 0);
  EXPECT_TRUE(gui.has_line(path_of("12_o.jpg") + ":壊れているので取り直します。"));
  auto fetched = service.file_targets();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"/img/12_o.jpg", "/img/7_o.jpg"}));
  for (const auto& t : service.search_targets()) EXPECT_TRUE(contains(t, "&min_upload_date="));
  std::ostringstream after;
  const VerifyCounts again = verify_catalog(catalog_, settings().local_folder, after, {});
  EXPECT_EQ(after.str(), "");
  EXPECT_EQ(again.missing + again.changed, 0);
  EXPECT_EQ(rows().at(row_of("12_o.jpg")).bytes, 6000);
}

}  // namespace
}  // namespace quillaby
