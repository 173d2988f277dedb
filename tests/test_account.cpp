// The signed-in account's backup against the fake service, every request
// signed and verified: the photostream, albums as folders of links (bytes
// stored once), album.json, the folder names of albums sharing a title, a
// list and an album longer than a page, favourites, what an unsigned run
// sees, "me" without sign-in, Stop, a token refused halfway, re-runs
// that ask only for what is new or changed, collections and the photos in
// no album as folders, and every privacy and safety level in the lists and
// the sidecars.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "account/session.h"
#include "account/sign_in.h"
#include "account/token_store.h"
#include "catalog/catalog.h"
#include "catalog/verify.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "download/links.h"
#include "dupstore/store.h"
#include "exiftool.h"
#include "fake_account.h"
#include "file_calls_recorder.h"
#include "no_session_bus.h"
#include "run/address.h"
#include "run/intake.h"
#include "run/run_state.h"
#include "run/worker.h"
#include "search/account_run.h"
#include "search/address_run.h"
#include "search/backup_report.h"
#include "search/mirror.h"
#include "search/pacing.h"
#include "search/page_loop.h"
#include "search/removals.h"
#include "search/sidecar_step.h"
#include "service_test.h"
#include "test_files.h"

namespace quillaby {
namespace {

using test::FileCallsRecorder;
using test::names_in;
using test::read_all;

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_photo;
using test::FakeAccount;
using test::FakeAlbum;
using test::FakeCollection;
using test::FakeFile;
using test::FakeOAuth;
using test::FakeService;

// The photostream's request with the fake's key.
const std::string kKey =
    std::string("method=flickr.people.getPhotos&api_key=") + FakeOAuth::consumer_key;

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string image_name(const std::string& id) { return id + "_sec" + id + ".jpg"; }

long long count_with(const std::vector<std::string>& targets, const std::string& part) {
  return std::count_if(targets.begin(), targets.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

class AccountTest : public test::WorkFolderTest {
 protected:
  void SetUp() override {
    WorkFolderTest::SetUp();
    settings()._normal = 1;
    settings()._o = 1;
    sign_in_signed_only();
  }
  void TearDown() override {
    set_current_session(std::nullopt);
    settings().api_secret.clear();
    catalog_options() = CatalogOptions{};
    WorkFolderTest::TearDown();
  }

  void use_catalogue() {
    catalog_options() = CatalogOptions{};
    catalog_options().path = work + "/" + kCatalogFile;
  }

  // Signed in to the fake, which then refuses any API request without a
  // valid signature (again after each service.reset()).
  void sign_in_signed_only() {
    test::sign_in_to_fake();
    service.require_signatures(true);
  }

  // An account of `n` photos (ids from 1001, uploaded a day apart, every
  // fifth private, photo 1002 a video, the odd ones with an original), in
  // three albums: "Trip" (1001..1003), a second "Trip" (1003, 1004) and
  // "Big: all/most?" of every photo but the last 10, so with n > 510 it is
  // longer than a page; the list gives two albums a page. Two favourites
  // of other people, one private. Private photos, the albums and the
  // favourites go only to requests signed with the account's token.
  FakeAccount account(long long n) {
    FakeAccount a;
    a.signed_only = true;
    a.albums_per_page = 2;
    FakeAlbum big{"72157000000000003", "Big: all/most?", "most of them", {}};
    for (long long k = 0; k < n; ++k) {
      const std::string id = std::to_string(1001 + k);
      json members = {{"dateupload", std::to_string(1500000000 + k * 86400)},
                      {"ispublic", k % 5 == 4 ? 0 : 1}};
      if (k % 2 == 0) members["url_o"] = service.url("/img/" + id + "_o.jpg");
      if (id == "1002") members["media"] = "video";
      a.photos.push_back(fake_photo(id, members));
      if (k < n - 10) big.photo_ids.push_back(id);
    }
    a.albums = {{"72157000000000001", "Trip", "the first", {"1001", "1002", "1003"}},
                {"72157000000000002", "Trip", "the second", {"1003", "1004"}},
                big};
    a.favorites = {fake_photo("9001", {{"dateupload", "1600000000"}, {"ispublic", 1}}),
                   fake_photo("9002", {{"dateupload", "1600000001"}, {"ispublic", 0}})};
    return a;
  }

  void run_me() {
    gui.clear();
    set_run_stop(std::stop_source{});
    search_main_loop("me", "me", Mode::user, gui);
  }

  // A run with the sidecars `metadata` asks for ("json", "xmp" or both),
  // over `a` served with the licence table.
  void run_me_with_sidecars(const FakeAccount& a, const std::string& metadata) {
    reset_sidecar_run();
    settings().metadata_json = metadata.find("json") != std::string::npos;
    settings().metadata_xmp = metadata.find("xmp") != std::string::npos;
    test::serve_account(service, a);
    service.set_method("flickr.photos.licenses.getInfo",
                       [](const FakeService::Params&) { return test::fake_licenses(); });
    run_me();
    reset_sidecar_run();
    settings().metadata_json = false;
    settings().metadata_xmp = false;
  }

  // A search of another user's photos, with the window's user mode.
  void run_search_of(const std::string& user) {
    gui.clear();
    set_run_stop(std::stop_source{});
    search_main_loop(user, user, Mode::user, gui);
  }

  // A later run against the account `b`, the service changed by `change`
  // once it serves it. Each run is a day of its own to the API's budget.
  void rerun(const FakeAccount& b, const std::function<void()>& change = {}) {
    service.reset();
    sign_in_signed_only();
    test::serve_account(service, b);
    if (change) change();
    reset_api_gate();
    run_me();
  }

  // The account without these photos, in its albums too.
  static FakeAccount without(FakeAccount b, const std::set<std::string>& ids) {
    std::erase_if(b.photos, [&](const json& p) { return ids.count(p["id"].get<std::string>()); });
    for (FakeAlbum& album : b.albums)
      std::erase_if(album.photo_ids, [&](const std::string& id) { return ids.count(id); });
    return b;
  }

  std::string removed_dir() const {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return root() + "/removed/" + day;
  }

  bool logged(const std::string& part) const {
    const auto lines = gui.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  std::string root() const { return dir + "/" + FakeOAuth::username; }
  std::string album_dir(const std::string& name) const { return root() + "/albums/" + name; }

  // `a` with photo 1001's image replaced: a new secret (so a file of another
  // name, kReplacedName) and a change after the last run.
  static constexpr const char* kReplacedName = "1001_new1001.jpg";
  static FakeAccount with_1001_replaced(FakeAccount a) {
    for (json& p : a.photos)
      if (p["id"] == "1001") {
        p["secret"] = "new1001";
        p["lastupdate"] = std::to_string(std::time(nullptr) + 10);
      }
    return a;
  }

  // A first run over a catalogued account of 12 photos; it is served.
  FakeAccount backed_up_account() {
    use_catalogue();
    FakeAccount a = account(12);
    test::serve_account(service, a);
    run_me();
    EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
    return a;
  }

  // Photo 1001's old file, of `old_bytes`, is aside with the manifest's one
  // entry, and its new file is in the photostream.
  void expect_old_image_aside(const std::string& old_bytes) const {
    const std::string old_name = image_name("1001");
    EXPECT_FALSE(fs::exists(root() + "/" + old_name));
    EXPECT_TRUE(fs::is_regular_file(root() + "/" + kReplacedName));
    EXPECT_TRUE(read_all(removed_dir() + "/" + old_name) == old_bytes);
    ASSERT_TRUE(fs::exists(removed_dir() + "/removed.json"));
    const json manifest = json::parse(read_all(removed_dir() + "/removed.json"));
    ASSERT_EQ(manifest["moved"].size(), 1u) << manifest.dump();
    EXPECT_EQ(manifest["moved"][0]["id"], "1001");
    EXPECT_EQ(manifest["moved"][0]["why"], "replaced");
    ASSERT_EQ(manifest["moved"][0]["files"].size(), 1u);
    EXPECT_EQ(manifest["moved"][0]["files"][0]["from"],
              catalog_path_of(settings().local_folder, root() + "/" + old_name));
  }

  // Each album holding photo 1001 has its new file, the photostream's, and
  // no entry of the old one.
  void expect_albums_hold_the_replacement() const {
    for (const char* album : {"Trip", "Big_allmost"}) {
      SCOPED_TRACE(album);
      EXPECT_FALSE(fs::exists(fs::symlink_status(album_dir(album) + "/" + image_name("1001"))));
      EXPECT_EQ(stat_of(album_dir(album) + "/" + kReplacedName).st_ino,
                stat_of(root() + "/" + kReplacedName).st_ino);
    }
  }
};

// The whole backup, then a second run over it; with and without the
// duplicate store, which must neither delete a link nor fetch again.
TEST_F(AccountTest, PhotostreamAlbumsOfLinksAndFavourites) {
  for (long long hash : {0LL, 1LL}) {
    SCOPED_TRACE("hash_sqlite " + std::to_string(hash));
    service.reset();
    sign_in_signed_only();
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings().hash_sqlite = hash;
    fs::remove(store_options().path);
    create_store(store_options().path);
    const long long n = 520;
    const FakeAccount a = account(n);
    test::serve_account(service, a);
    run_me();
    EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

    // The photostream: every photo, private ones too, each file fetched once.
    const std::vector<std::string> files = service.file_targets();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
    std::set<std::string> expected;
    for (long long k = 0; k < n; ++k) {
      const std::string id = std::to_string(1001 + k);
      expected.insert(id == "1002" ? "1002.mp4" : image_name(id));
      if (id == "1002") expected.insert(image_name(id));
      if (k % 2 == 0) expected.insert(id + "_o.jpg");
    }
    expected.insert("albums");
    expected.insert("favorites");
    expected.insert("not_in_any_album");
    const auto in_root = names_in(root());
    EXPECT_EQ(std::set<std::string>(in_root.begin(), in_root.end()), expected);

    // Albums: the second "Trip" is named by its id; titles cleaned.
    EXPECT_EQ(names_in(root() + "/albums"),
              (std::vector<std::string>{"Big_allmost", "Trip", "Trip_72157000000000002"}));
    EXPECT_EQ(
        names_in(album_dir("Trip")),
        (std::vector<std::string>{"1001_o.jpg", "1001_sec1001.jpg", "1002.mp4", "1002_sec1002.jpg",
                                  "1003_o.jpg", "1003_sec1003.jpg", "album.json"}));
    EXPECT_EQ(names_in(album_dir("Trip_72157000000000002")),
              (std::vector<std::string>{"1003_o.jpg", "1003_sec1003.jpg", "1004_sec1004.jpg",
                                        "album.json"}));
    // Hard links: one inode, counted once per folder that shows it.
    for (const char* name : {"1003_o.jpg", "1003_sec1003.jpg"}) {
      const struct stat own = stat_of(root() + "/" + std::string(name));
      EXPECT_EQ(own.st_nlink, 4u) << name;  // photostream, two Trips, Big
      for (const char* album : {"Trip", "Trip_72157000000000002", "Big_allmost"})
        EXPECT_EQ(stat_of(album_dir(album) + "/" + name).st_ino, own.st_ino) << album << name;
    }
    // A photo in no album is in the photostream and not_in_any_album only.
    EXPECT_EQ(stat_of(root() + "/" + image_name(std::to_string(1000 + n))).st_nlink, 2u);

    // The album longer than a page: every photo, in album order.
    const json big = json::parse(read_all(album_dir("Big_allmost") + "/album.json"));
    EXPECT_EQ(big["id"], "72157000000000003");
    EXPECT_EQ(big["title"], "Big: all/most?");
    EXPECT_EQ(big["description"], "most of them");
    ASSERT_EQ(big["photos"].size(), static_cast<std::size_t>(n - 10));
    for (std::size_t k = 0; k < big["photos"].size(); ++k)
      ASSERT_EQ(big["photos"][k], std::to_string(1001 + k)) << k;
    EXPECT_EQ(json::parse(read_all(album_dir("Trip_72157000000000002") + "/album.json")),
              (json{{"id", "72157000000000002"},
                    {"title", "Trip"},
                    {"description", "the second"},
                    {"photos", {"1003", "1004"}}}));

    // Favourites, the private one included.
    EXPECT_EQ(names_in(root() + "/favorites"),
              (std::vector<std::string>{image_name("9001"), image_name("9002")}));

    // Requests: every one signed with the account's token; the photostream
    // as "me" with the extras, 500 a page; the album list paged; the long
    // album over two pages.
    const std::vector<std::string> api = service.search_targets();
    EXPECT_EQ(count_with(api, std::string("oauth_token=") + FakeOAuth::access_token),
              static_cast<long long>(api.size()));
    EXPECT_EQ(count_with(api, kKey + "&user_id=me&per_page=500&extras=description,date_upload"), 2);
    EXPECT_EQ(count_with(api, "flickr.photosets.getList"), 2);
    EXPECT_EQ(
        count_with(api, std::string("flickr.photosets.getList&api_key=") + FakeOAuth::consumer_key +
                            "&user_id=" + FakeOAuth::nsid + "&per_page=500&page=2"),
        1);
    EXPECT_EQ(count_with(api, std::string("photoset_id=72157000000000003&user_id=") +
                                  FakeOAuth::nsid + "&per_page=500"),
              2);
    EXPECT_EQ(count_with(api, "flickr.favorites.getList"), 1);
    for (const char* line : {"アルバム「Trip」（3枚）", "アルバム「Big: all/most?」（510枚）"})
      EXPECT_TRUE(gui.has_line(line)) << line;
    // The albums' files were all there from the photostream: each is told
    // as put into its album (both Trips: 6 and 3 files), none as skipped.
    const auto lines = gui.lines();
    const auto ending = [&](const std::string& tail) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.ends_with(tail); });
    };
    EXPECT_EQ(ending("重複をスルーします。"), 0);
    EXPECT_EQ(ending("をアルバム「Trip」に入れました。"), 9);

    // Again: nothing is fetched, every link still shares its file's inode.
    service.clear_log();
    run_me();
    EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
    EXPECT_TRUE(service.file_targets().empty());
    EXPECT_EQ(stat_of(root() + "/1003_o.jpg").st_nlink, 4u);
    EXPECT_EQ(names_in(root() + "/albums/Trip").size(), 7u);
  }
}

// An album title of 90 katakana (270 bytes, past the file system's 255) or
// holding a NUL still makes its folder, with its links, on every run.
TEST_F(AccountTest, AlbumsOfLongOrNulHoldingTitlesAreBackedUp) {
  sign_in_signed_only();
  FakeAccount a = account(4);
  std::string katakana;
  for (int k = 0; k < 90; ++k) katakana += "ア";
  a.albums = {{"72157000000000001", katakana, "", {"1001", "1003"}},
              {"72157000000000002", std::string("旅\0行", 7), "", {"1003", "1004"}},
              {"72157000000000003", katakana, "", {"1004"}}};
  test::serve_account(service, a);
  const std::string cut = katakana.substr(0, 198);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run_me();
    EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
    EXPECT_EQ(names_in(root() + "/albums"),
              (std::vector<std::string>{cut, cut + "_72157000000000003", "旅行"}));
    EXPECT_EQ(names_in(album_dir(cut)),
              (std::vector<std::string>{"1001_o.jpg", "1001_sec1001.jpg", "1003_o.jpg",
                                        "1003_sec1003.jpg", "album.json"}));
    EXPECT_EQ(json::parse(read_all(album_dir("旅行") + "/album.json"))["photos"],
              (json{"1003", "1004"}));
  }
}

// A photostream past the 4,000 photos one query reaches is walked in
// upload-date windows, as a search is, and every photo is saved once.
TEST_F(AccountTest, PhotostreamPastTheCapIsWalkedInWindows) {
  settings()._o = 0;
  FakeAccount a = account(4100);
  a.albums.clear();
  test::serve_account(service, a);
  run_me();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  const std::vector<std::string> files = service.file_targets();
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
  const auto saved = names_in(root());
  EXPECT_EQ(std::count_if(saved.begin(), saved.end(),
                          [](const std::string& name) { return name.ends_with(".jpg"); }),
            4100);
  EXPECT_GT(count_with(service.search_targets(), kKey + "&user_id=me&min_upload_date="), 0);
}

// A metadata writer replaces a file with a new one of the same name, and
// every walk that passes the file runs it. Album entries must end up as the
// file now in the photostream, within a run and across runs, or the old
// bytes would be kept beside the new.
TEST_F(AccountTest, FileReplacedUnderItsNameIsLinkedAfresh) {
  // Stands in for the EXIF writer: a copy renamed over the original.
  {
    std::ofstream tool(work + "/exif_write.exe");
    tool << "#!/bin/sh\ncp -- \"$1\" \"$1.new\" && mv -- \"$1.new\" \"$1\"\n";
  }
  fs::permissions(work + "/exif_write.exe", fs::perms::owner_all);
  settings()._exif = 1;
  test::serve_account(service, account(12));
  const std::string own = root() + "/1003_sec1003.jpg";
  const auto linked_to_own = [&] {
    for (const char* album : {"Trip", "Trip_72157000000000002"})
      EXPECT_EQ(stat_of(album_dir(album) + "/1003_sec1003.jpg").st_ino, stat_of(own).st_ino)
          << album;
    EXPECT_EQ(stat_of(own).st_nlink, 3u);
  };
  run_me();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  linked_to_own();

  settings()._exif = 0;
  fs::copy_file(own, root() + "/copy");
  fs::rename(root() + "/copy", own);
  run_me();
  EXPECT_EQ(gui.error_reports(), 0);
  linked_to_own();
}

// A photo's JSON sidecar, beside its files in the photostream, lists the
// albums that hold it, each walk adding its own.
TEST_F(AccountTest, SidecarsListTheAlbumsOfEachPhoto) {
  run_me_with_sidecars(account(12), "json");
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  const json big = {{"id", "72157000000000003"}, {"title", "Big: all/most?"}};
  const json trip = {{"id", "72157000000000001"}, {"title", "Trip"}};
  const json trip2 = {{"id", "72157000000000002"}, {"title", "Trip"}};
  const std::map<std::string, json> expected = {
      {"1002", {trip, big}}, {"1003", {trip, trip2}}, {"1012", json::array()}};
  for (const auto& [id, albums] : expected) {
    const json doc = json::parse(read_all(root() + "/" + id + ".json"), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << id;
    std::vector<json> listed(doc["albums"].begin(), doc["albums"].end());
    std::vector<json> want(albums.begin(), albums.end());
    std::sort(listed.begin(), listed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want) << id;
  }
}

// The report's summary line byte for byte, with the service's count in
// thousands grouped (the account counts more than the backup holds).
TEST_F(AccountTest, TheReportsSummaryLineGroupsThousands) {
  use_catalogue();
  FakeAccount a = account(12);
  a.photo_count = 12345;
  test::serve_account(service, a);
  run_me();
  EXPECT_TRUE(gui.has_line("12 / 12,345 枚、アルバム 3 / 3、原本でない動画 0"))
      << ::testing::PrintToString(gui.lines());
  EXPECT_EQ(json::parse(read_all(root() + "/backup-report.json"))["photos"]["service"], 12345);
}

// The report of a backup: whole after a full run, with a video kept below
// its original listed but not short; then, against an account that counts
// one photo more and with a file lost from the photostream's folder, short
// by photo id (the albums still hold the photo's bytes through their links,
// so they stay whole).
TEST_F(AccountTest, TheReportProvesTheBackupWholeOrNamesWhatIsShort) {
  use_catalogue();
  FakeAccount a = account(12);
  test::serve_account(service, a);
  // The video is offered at 720p only: no original.
  FakeFile video;
  video.body = std::string(
                   "\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24) +
               std::string(20000, 'v');
  video.content_type = "video/mp4";
  service.add_video("1002", {"sec1002", "", {{"720p", "720p", "1280", "720", video}}, {}});
  run_me();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_TRUE(gui.has_line("12 / 12 枚、アルバム 3 / 3、原本でない動画 1"));
  const json whole = json::parse(read_all(root() + "/backup-report.json"));
  EXPECT_EQ(whole["complete"], true);
  EXPECT_EQ(whole["photos"]["service"], 12);
  EXPECT_EQ(whole["photos"]["backed_up"], 12);
  EXPECT_EQ(whole["albums"]["whole"], 3);
  EXPECT_EQ(whole["favorites"]["service"], 2);
  EXPECT_EQ(whole["favorites"]["backed_up"], 2);
  EXPECT_EQ(whole["videos_below_original"], (json::array({{{"id", "1002"}, {"kept", "720p"}}})));

  // A cheap check: the counts and the album list, no listing of photos.
  a.photo_count = 13;
  service.reset();
  sign_in_signed_only();
  test::serve_account(service, a);
  fs::remove(root() + "/" + image_name("1003"));
  gui.clear();
  BackupCheck check;
  check.root = account_root(*current_session());
  const BackupReport r = report_backup(*current_session(), check, gui);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.photos, 11);
  EXPECT_EQ(r.albums_whole, 3);
  EXPECT_EQ(gui.error_lines(), std::vector<std::string>{"バックアップに足りないものがあります（" +
                                                        root() + "/backup-report.json）。"});
  EXPECT_TRUE(gui.has_line("11 / 13 枚、アルバム 3 / 3、原本でない動画 1"));
  std::vector<std::string> methods;
  for (const std::string& t : service.search_targets())
    methods.push_back(
        t.substr(t.find("method=") + 7, t.find('&', t.find("method=")) - t.find("method=") - 7));
  EXPECT_EQ(methods,
            (std::vector<std::string>{"flickr.people.getInfo", "flickr.favorites.getList",
                                      "flickr.photosets.getList", "flickr.photosets.getList"}));
  const json report = json::parse(read_all(root() + "/backup-report.json"));
  EXPECT_EQ(report["complete"], false);
  EXPECT_EQ(report["photos"]["short"],
            (json::array({{{"id", "1003"},
                           {"missing",
                            {fs::path(dir).filename().string() + "/" + FakeOAuth::username + "/" +
                             image_name("1003")}}}})));
  EXPECT_EQ(report["albums"]["short"], json::array());

  // An entry gone from an album, and the album is short by that photo.
  fs::remove(album_dir("Trip") + "/" + image_name("1003"));
  report_backup(*current_session(), check, gui);
  const json album_short = json::parse(read_all(root() + "/backup-report.json"))["albums"]["short"];
  ASSERT_EQ(album_short.size(), 1u);
  EXPECT_EQ(album_short[0]["id"], "72157000000000001");
  EXPECT_EQ(album_short[0]["entries"], 2);
  EXPECT_EQ(album_short[0]["missing"], json::array({"1003"}));
}

// The collections the run built are counted by their albums: one whose
// every album is whole is whole, one naming an album short or unlisted is
// named with those albums. The summary line does not change.
TEST_F(AccountTest, TheReportCountsCollectionsByTheirAlbums) {
  use_catalogue();
  FakeAccount a = account(12);
  const FakeCollection big{"100-722", "Big ones", "", {"72157000000000003"}, {}};
  a.collections = {
      {"100-721", "Travel", "", {"72157000000000001", "72157000000000002"}, {big}},
      {"100-725", "Family", "", {"72157000000000001", "72157999"}, {}},
  };
  test::serve_account(service, a);
  run_me();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_TRUE(logged("12 / 12 枚、アルバム 3 / 3、原本でない動画 "))
      << ::testing::PrintToString(gui.lines());
  const std::string report = root() + "/backup-report.json";
  const json family = {
      {"id", "100-725"}, {"title", "Family"}, {"albums", 2}, {"short", {"72157999"}}};
  json doc = json::parse(read_all(report));
  EXPECT_EQ(doc["collections"], (json{{"service", 3}, {"whole", 2}, {"short", {family}}}));
  EXPECT_EQ(doc["complete"], false);
  EXPECT_EQ(gui.error_lines(),
            std::vector<std::string>{"バックアップに足りないものがあります（" + report + "）。"});

  // An album short by an entry makes each collection holding it short.
  fs::remove(album_dir("Big_allmost") + "/" + image_name("1001"));
  gui.clear();
  BackupCheck check;
  check.root = account_root(*current_session());
  const BackupReport r = report_backup(*current_session(), check, gui);
  EXPECT_EQ(r.collections, 3);
  EXPECT_EQ(r.collections_whole, 1);
  EXPECT_TRUE(logged("12 / 12 枚、アルバム 2 / 3、原本でない動画 "))
      << ::testing::PrintToString(gui.lines());
  doc = json::parse(read_all(report));
  const json big_ones = {
      {"id", "100-722"}, {"title", "Big ones"}, {"albums", 1}, {"short", {"72157000000000003"}}};
  EXPECT_EQ(doc["collections"]["short"], (json{family, big_ones}));

  // Without the Family collection, and the album whole again, all is whole.
  a.collections.pop_back();
  rerun(a);
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_TRUE(gui.error_lines().empty()) << ::testing::PrintToString(gui.error_lines());
  doc = json::parse(read_all(report));
  EXPECT_EQ(doc["complete"], true);
  EXPECT_EQ(doc["collections"], (json{{"service", 2}, {"whole", 2}, {"short", json::array()}}));
}

// What a complete run tidies without mirroring removals, in one re-run:
// photo 1003 taken out of the first "Trip", the second "Trip" renamed
// "Lake", and photo 1001 replaced (a new secret, so its image has a new
// name). Nothing is lost.
TEST_F(AccountTest, AlbumChangesAndAReplacedImageLeaveNoLooseEnds) {
  FakeAccount a = backed_up_account();
  ASSERT_FALSE(HasFailure());
  const std::string old_name = image_name("1001");
  const std::string old_bytes = read_all(root() + "/" + old_name);
  ASSERT_TRUE(fs::exists(album_dir("Trip") + "/" + image_name("1003")));
  const auto lake_entries = names_in(album_dir("Trip_72157000000000002"));

  a = with_1001_replaced(a);
  a.albums[0].photo_ids = {"1001", "1002"};
  a.albums[1].title = "Lake";
  rerun(a);
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_TRUE(gui.error_lines().empty()) << ::testing::PrintToString(gui.error_lines());

  // Out of the album: the entry goes, the photostream's file stays, and so
  // does the entry in the other album holding the photo.
  EXPECT_FALSE(fs::exists(fs::symlink_status(album_dir("Trip") + "/" + image_name("1003"))));
  EXPECT_TRUE(fs::is_regular_file(root() + "/" + image_name("1003")));
  EXPECT_TRUE(fs::exists(album_dir("Lake") + "/" + image_name("1003")));

  // Renamed: the folder follows with its entries, and no second folder.
  EXPECT_FALSE(fs::exists(album_dir("Trip_72157000000000002")));
  EXPECT_EQ(names_in(album_dir("Lake")), lake_entries);
  EXPECT_EQ(json::parse(read_all(album_dir("Lake") + "/album.json"))["title"], "Lake");
  EXPECT_EQ(names_in(root() + "/albums"),
            (std::vector<std::string>{"Big_allmost", "Lake", "Trip"}));

  // Replaced: the old file is aside with its manifest; each album holding
  // the photo has the new file and not the old one.
  expect_old_image_aside(old_bytes);
  expect_albums_hold_the_replacement();
  EXPECT_EQ(json::parse(read_all(root() + "/backup-report.json"))["complete"], true);
}

// A run stopped after the photostream saved a replaced image's new file
// leaves its old file beside it. The next run may not list the photo again
// (its change is older than that run's overlap, so it is not new to it):
// the old file is moved aside all the same, and the new one stays.
TEST_F(AccountTest, AnImageReplacedInAStoppedRunIsMovedAsideByTheNext) {
  const FakeAccount a = backed_up_account();
  ASSERT_FALSE(HasFailure());
  const std::string old_name = image_name("1001");
  const std::string old_bytes = read_all(root() + "/" + old_name);

  const FakeAccount replaced = with_1001_replaced(a);
  rerun(replaced, [&] {
    service.on_request([](const std::string& target) {
      if (target.find("photoset_id=72157000000000002") != std::string::npos) stop_run();
    });
  });
  ASSERT_TRUE(fs::is_regular_file(root() + "/" + kReplacedName));
  ASSERT_TRUE(fs::is_regular_file(root() + "/" + old_name));

  // The service as a later run sees it: the photo's change long past.
  FakeAccount later = replaced;
  for (json& p : later.photos)
    if (p["id"] == "1001") p.erase("lastupdate");
  rerun(later);
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  expect_old_image_aside(old_bytes);
  expect_albums_hold_the_replacement();
  EXPECT_EQ(json::parse(read_all(root() + "/backup-report.json"))["complete"], true);

  // Nothing else is taken for replaced: a further run moves nothing more.
  rerun(later);
  EXPECT_EQ(json::parse(read_all(removed_dir() + "/removed.json"))["moved"].size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(root() + "/" + kReplacedName));
}

// Two photos of one album whose bytes are equal, with the duplicate store
// on: the photostream keeps one file, and the album shows both photos
// under their own names, each entry that one file.
class DuplicateInAlbumTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    settings().hash_sqlite = 1;
  }
  void TearDown() override {
    settings().mirror_removals = 0;
    mirror_options() = MirrorOptions{};
    AccountTest::TearDown();
  }

  // A backup of its own: an empty download folder, catalogue and store.
  void fresh(const std::string& name) {
    service.reset();
    sign_in_signed_only();
    fs::remove_all(dir);
    fs::create_directories(dir);
    use_catalogue();
    catalog_options().path = work + "/catalog-" + name + ".db";
    store_options().path = work + "/hash-" + name + ".db";
    create_store(store_options().path);
  }

  // Photos 1001..1006, 1004 and 1006 (both public, neither with an
  // original) the album "Pair".
  FakeAccount pair(const std::vector<std::string>& in_album = {"1004", "1006"}) {
    FakeAccount a = account(6);
    a.albums = {{"72157000000000009", "Pair", "", in_album}};
    return a;
  }

  // Serves 1004's bytes as 1006's standard image too.
  void same_bytes(const FakeAccount& a) {
    const std::string from = test::standard_image_target(a.photos[3]);
    FakeFile copy;
    copy.body = FakeService::image_bytes(from, a.image_bytes);
    service.add_file(test::standard_image_target(a.photos[5]), copy);
  }

  void serve(const FakeAccount& a) {
    test::serve_account(service, a);
    same_bytes(a);
  }

  // The one of the pair's files the photostream kept, by name.
  std::string kept_name() const {
    std::vector<std::string> kept;
    for (const char* id : {"1004", "1006"})
      if (fs::exists(root() + "/" + image_name(id))) kept.push_back(image_name(id));
    EXPECT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
    return kept.empty() ? "" : kept.front();
  }
  std::string other_name(const std::string& kept) const {
    return kept == image_name("1004") ? image_name("1006") : image_name("1004");
  }

  // A first backup of the pair, with removals mirrored (and a removal of
  // one photo of six, more than the guard lets go unasked, confirmed) or
  // not: the kept file's name, "" when the run failed.
  std::string first_backup(const std::string& name, bool mirrored) {
    fresh(name);
    settings().mirror_removals = mirrored ? 1 : 0;
    mirror_options().confirmed = mirrored;
    serve(pair());
    run_me();
    EXPECT_EQ(gui.error_texts(), std::vector<std::string>{});
    return gui.error_texts().empty() ? kept_name() : "";
  }

  // The first run over `a` (round 0), or a later one.
  void run_round(const FakeAccount& a, int round) {
    if (round == 0) {
      serve(a);
      run_me();
    } else {
      rerun(a, [&] { same_bytes(a); });
    }
  }

  long long count_lines(const std::string& line) const {
    const auto lines = gui.lines();
    return std::count(lines.begin(), lines.end(), line);
  }
};

// A store failure or a link that cannot be made is an error report or line;
// the backup report's own line (the duplicate's photo has no file of its own
// in the photostream) is not one of this step's.
std::vector<std::string> link_errors(const test::RecordingGui& gui) {
  std::vector<std::string> out = gui.error_texts();
  for (const std::string& line : gui.error_lines())
    if (!line.starts_with("バックアップに足りないものがあります")) out.push_back(line);
  return out;
}

TEST_F(DuplicateInAlbumTest, BothEntriesAreTheKeptFileRunAfterRun) {
  fresh("twice");
  const FakeAccount a = pair();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    run_round(a, round);
    EXPECT_EQ(link_errors(gui), std::vector<std::string>{});
    const std::string kept = kept_name();
    ASSERT_FALSE(kept.empty());
    const std::string kept_path = root() + "/" + kept;
    EXPECT_EQ(names_in(album_dir("Pair")),
              (std::vector<std::string>{image_name("1004"), image_name("1006"), "album.json"}));
    const struct stat own = stat_of(kept_path);
    for (const char* id : {"1004", "1006"})
      EXPECT_EQ(stat_of(album_dir("Pair") + "/" + image_name(id)).st_ino, own.st_ino) << id;
    // The photostream's name and the album's two: no second link.
    EXPECT_EQ(own.st_nlink, 3u);
    // Each photo is told as put into the album: its own, and the duplicate's.
    EXPECT_EQ(count_lines(kept_path + "をアルバム「Pair」に入れました。"), 2);
  }
}

// The kept file deleted by hand, with the album's entries: the next run
// fetches the pair again, finds both known to the store, makes no entry
// and says why for each, and reports no error.
TEST_F(DuplicateInAlbumTest, AKeptFileGoneGetsNoEntryAndALine) {
  fresh("gone");
  const FakeAccount a = pair();
  serve(a);
  run_me();
  ASSERT_EQ(link_errors(gui), std::vector<std::string>{});
  const std::string kept = kept_name();
  ASSERT_FALSE(kept.empty());
  for (const std::string& name : {kept, other_name(kept)})
    ASSERT_TRUE(fs::remove(album_dir("Pair") + "/" + name)) << name;
  ASSERT_TRUE(fs::remove(root() + "/" + kept));

  rerun(a, [&] { same_bytes(a); });
  EXPECT_EQ(link_errors(gui), std::vector<std::string>{});
  EXPECT_EQ(names_in(album_dir("Pair")), std::vector<std::string>{"album.json"});
  for (const std::string& name : {kept, other_name(kept)})
    EXPECT_TRUE(gui.has_line(root() + "/" + name +
                             ": 同じ中身の保存済みファイルが見つからないので、アルバム「Pair」に"
                             "入れませんでした。"))
        << name;
}

// Either photo taken out of the album: its entry goes, the other's stays
// the kept file, and the kept file stays in the photostream.
TEST_F(DuplicateInAlbumTest, AnEntryTakenOutOfTheAlbumGoesAndTheKeptFileStays) {
  for (const bool kept_leaves : {false, true}) {
    SCOPED_TRACE(kept_leaves ? "the kept file's photo leaves" : "the duplicate leaves");
    fresh(kept_leaves ? "kept-leaves" : "duplicate-leaves");
    serve(pair());
    run_me();
    ASSERT_EQ(link_errors(gui), std::vector<std::string>{});
    const std::string kept = kept_name();
    ASSERT_FALSE(kept.empty());
    const std::string leaves = kept_leaves ? kept : other_name(kept);
    const std::string stays = kept_leaves ? other_name(kept) : kept;

    rerun(pair({stays.substr(0, 4)}), [&] { same_bytes(pair()); });
    EXPECT_EQ(link_errors(gui), std::vector<std::string>{});
    EXPECT_EQ(names_in(album_dir("Pair")), (std::vector<std::string>{stays, "album.json"}));
    EXPECT_TRUE(gui.has_line(album_dir("Pair") + "/" + leaves +
                             ": アルバムから外れた写真なので、アルバムの項目を消しました。"));
    ASSERT_TRUE(fs::is_regular_file(root() + "/" + kept));
    const struct stat own = stat_of(root() + "/" + kept);
    EXPECT_EQ(stat_of(album_dir("Pair") + "/" + stays).st_ino, own.st_ino);
    // The kept file's photo, now in no album, is shown there; the
    // duplicate's has no file of its own to show.
    const auto no_album = names_in(root() + "/not_in_any_album");
    EXPECT_EQ(std::count(no_album.begin(), no_album.end(), kept), kept_leaves ? 1 : 0);
    EXPECT_EQ(own.st_nlink, 2u + (kept_leaves ? 1u : 0u));
  }
}

// The duplicate's photo is whole in the report while the file that kept its
// bytes is there; with that file gone, both photos are short by it.
TEST_F(DuplicateInAlbumTest, TheReportCountsTheDuplicateByTheKeptFile) {
  fresh("report");
  serve(pair());
  run_me();
  EXPECT_EQ(gui.error_texts(), std::vector<std::string>{});
  EXPECT_EQ(gui.error_lines(), std::vector<std::string>{});
  const std::string report = root() + "/backup-report.json";
  json doc = json::parse(read_all(report));
  EXPECT_EQ(doc["photos"]["short"], json::array()) << doc.dump();
  EXPECT_EQ(doc["photos"]["backed_up"], 6);
  EXPECT_EQ(doc["albums"]["short"], json::array()) << doc.dump();
  EXPECT_EQ(doc["complete"], true);

  const std::string kept = kept_name();
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(fs::remove(root() + "/" + kept));
  gui.clear();
  BackupCheck check;
  check.root = account_root(*current_session());
  const BackupReport r = report_backup(*current_session(), check, gui);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.photos, 4);
  EXPECT_EQ(gui.error_lines(),
            std::vector<std::string>{"バックアップに足りないものがあります（" + report + "）。"});
  doc = json::parse(read_all(report));
  const std::string folder = fs::path(dir).filename().string() + "/" + FakeOAuth::username + "/";
  std::map<std::string, json> short_by_id;
  for (const json& s : doc["photos"]["short"]) short_by_id[s["id"].get<std::string>()] = s;
  for (const char* id : {"1004", "1006"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(short_by_id.count(id), 1u) << doc.dump();
    EXPECT_EQ(short_by_id[id]["missing"], json::array({folder + image_name(id)}));
  }
}

// The duplicate is fetched once, by the photostream's walk: the album's walk
// and later runs find it kept by the other file and still link it.
TEST_F(DuplicateInAlbumTest, TheDuplicateIsNotFetchedAgain) {
  fresh("once");
  const FakeAccount a = pair();
  serve(a);
  run_me();
  ASSERT_EQ(gui.error_texts(), std::vector<std::string>{});
  const std::vector<std::string> first = service.file_targets();
  rerun(a, [&] { same_bytes(a); });
  EXPECT_EQ(gui.error_texts(), std::vector<std::string>{});
  const std::vector<std::string> second = service.file_targets();
  const struct {
    const std::vector<std::string>& targets;
    long long times;
  } runs[] = {{first, 1}, {second, 0}};
  for (const auto& run : runs)
    for (const json* photo : {&a.photos[3], &a.photos[5]}) {
      const std::string target = test::standard_image_target(*photo);
      EXPECT_EQ(std::count(run.targets.begin(), run.targets.end(), target), run.times)
          << target << " " << ::testing::PrintToString(run.targets);
    }
  const std::string kept = kept_name();
  ASSERT_FALSE(kept.empty());
  for (const char* id : {"1004", "1006"})
    EXPECT_EQ(stat_of(album_dir("Pair") + "/" + image_name(id)).st_ino,
              stat_of(root() + "/" + kept).st_ino)
        << id;
  EXPECT_TRUE(gui.has_line(root() + "/" + kept + "をアルバム「Pair」に入れました。"));
}

// The EXIF writer rewrites the kept file after the duplicate store took its
// digest: the duplicate's entry is still the kept file, run after run.
TEST_F(DuplicateInAlbumTest, AFileTheExifWriterRewroteIsStillTheKeptFile) {
  // Stands in for the writer: the same mark added once, as a writer adds
  // the same tags.
  {
    std::ofstream tool(work + "/exif_write.exe");
    tool << "#!/bin/sh\ntail -c 4 -- \"$1\" | grep -q EXIF || printf EXIF >> \"$1\"\n";
  }
  fs::permissions(work + "/exif_write.exe", fs::perms::owner_all);
  settings()._exif = 1;
  fresh("exif");
  const FakeAccount a = pair();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    run_round(a, round);
    EXPECT_EQ(gui.error_texts(), std::vector<std::string>{});
    EXPECT_FALSE(logged("同じ中身の保存済みファイルが見つからない"));
    const std::string kept = kept_name();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(read_all(root() + "/" + kept).ends_with("EXIF"));
    for (const char* id : {"1004", "1006"})
      EXPECT_EQ(stat_of(album_dir("Pair") + "/" + image_name(id)).st_ino,
                stat_of(root() + "/" + kept).st_ino)
          << id;
  }
  settings()._exif = 0;
}

// The kept file's photo replaced under a new name, or deleted on the
// service with removals mirrored: its old file still keeps the duplicate's
// bytes, so it stays where it is, told, and the duplicate's entry is still
// that file.
TEST_F(DuplicateInAlbumTest, AFileKeptForALivePhotoIsNotMovedAside) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted on the service" : "replaced");
    const std::string kept = first_backup(deleted ? "deleted" : "replaced", deleted);
    ASSERT_FALSE(kept.empty());
    const std::string kept_id = kept.substr(0, 4);
    const std::string stays = other_name(kept);
    const std::string kept_bytes = read_all(root() + "/" + kept);

    FakeAccount b = deleted ? without(pair(), {kept_id}) : pair();
    for (json& p : b.photos)
      if (p["id"] == kept_id) {
        p["secret"] = "new" + kept_id;
        p["lastupdate"] = std::to_string(std::time(nullptr) + 10);
      }
    rerun(b, [&] { same_bytes(pair()); });
    EXPECT_EQ(gui.error_texts(), std::vector<std::string>{});
    EXPECT_TRUE(read_all(root() + "/" + kept) == kept_bytes);
    EXPECT_TRUE(gui.has_line(root() + "/" + kept + ": 同じ中身の写真 " + stays.substr(0, 4) +
                             " のファイルでもあるので、移さずに残します。"))
        << ::testing::PrintToString(gui.lines());
    EXPECT_FALSE(fs::exists(removed_dir() + "/" + kept));
    EXPECT_EQ(stat_of(album_dir("Pair") + "/" + stays).st_ino, stat_of(root() + "/" + kept).st_ino);
    // The replacement itself is saved beside it.
    if (!deleted) {
      EXPECT_TRUE(fs::is_regular_file(root() + "/" + kept_id + "_new" + kept_id + ".jpg"));
    }
  }
}

// With removals mirrored, the duplicate's photo deleted on the service is
// told in the manifest with no file of its own, is no longer counted, and
// no longer holds the kept file, which goes aside once its own photo goes.
TEST_F(DuplicateInAlbumTest, ADuplicateGoneFromTheServiceHoldsNothingBack) {
  const std::string kept = first_backup("duplicate-gone", true);
  ASSERT_FALSE(kept.empty());
  const std::string kept_id = kept.substr(0, 4);
  const std::string dup_id = other_name(kept).substr(0, 4);

  rerun(without(pair(), {dup_id}), [&] { same_bytes(pair()); });
  EXPECT_EQ(gui.error_texts(), std::vector<std::string>{});
  json manifest = json::parse(read_all(removed_dir() + "/removed.json"));
  ASSERT_EQ(manifest["moved"].size(), 1u) << manifest.dump();
  EXPECT_EQ(manifest["moved"][0]["id"], dup_id);
  EXPECT_EQ(manifest["moved"][0]["files"], json::array());
  EXPECT_TRUE(fs::is_regular_file(root() + "/" + kept));
  EXPECT_EQ(json::parse(read_all(root() + "/backup-report.json"))["photos"]["backed_up"], 5);

  rerun(without(pair(), {dup_id, kept_id}), [&] { same_bytes(pair()); });
  EXPECT_EQ(gui.error_texts(), std::vector<std::string>{});
  EXPECT_FALSE(logged("移さずに残します")) << ::testing::PrintToString(gui.lines());
  EXPECT_FALSE(fs::exists(root() + "/" + kept));
  EXPECT_TRUE(fs::is_regular_file(removed_dir() + "/" + kept));
  manifest = json::parse(read_all(removed_dir() + "/removed.json"));
  ASSERT_EQ(manifest["moved"].size(), 2u) << manifest.dump();
  EXPECT_EQ(manifest["moved"][1]["id"], kept_id);
}

// Every file the backup catalogues has a source, the favourites' and the
// update step's included, so that a file the check marks is fetched again
// by the next run.
TEST_F(AccountTest, EveryCataloguedFileHasASourceThatFetchesItAgain) {
  use_catalogue();
  FakeAccount a = account(12);
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  // Photo 1005 is replaced under a new address: the update step fetches it.
  for (json& p : a.photos)
    if (p["id"] == "1005") {
      p["lastupdate"] = std::to_string(std::time(nullptr) + 10);
      p["secret"] = "new1005";
    }
  service.reset();
  sign_in_signed_only();
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  ASSERT_TRUE(fs::exists(root() + "/1005_new1005.jpg"));

  std::map<std::string, std::optional<long long>> sources;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_options().path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT path, source FROM files;", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string path = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sources[path] = sqlite3_column_type(st, 1) == SQLITE_NULL
                          ? std::nullopt
                          : std::optional<long long>(sqlite3_column_int64(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ASSERT_FALSE(sources.empty());
  for (const auto& [path, source] : sources) EXPECT_TRUE(source) << path;

  // The check marks a favourite and the update step's file; the next run
  // fetches both again.
  for (const std::string& name :
       {"favorites/" + image_name("9001"), std::string("1005_new1005.jpg")})
    fs::remove(root() + "/" + name);
  std::ostringstream out;
  EXPECT_EQ(verify_catalog(catalog_options().path, settings().local_folder, out, {}).missing, 2);
  service.clear_log();
  run_me();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_TRUE(fs::exists(root() + "/favorites/" + image_name("9001")));
  EXPECT_TRUE(fs::exists(root() + "/1005_new1005.jpg"));
}

// With the token kept but no key secret, requests go unsigned: the backup
// then sees what anyone sees, the public photos and favourites and no album.
// The album list as "Choose albums…" shows it: every album of every page,
// its photos and videos counted apart (photo 1002 is a video) and its last
// change; and a list whose counts come as numbers or digits, with a date
// missing or unreadable, read as the service sends it.
TEST_F(AccountTest, AlbumListGivesPhotosVideosAndTheLastChange) {
  struct Expected {
    std::string id, title, folder;
    long long photos, videos, updated;
  };
  const auto check = [](const std::vector<AlbumFacts>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      SCOPED_TRACE(want[k].id);
      EXPECT_EQ(got[k].id, want[k].id);
      EXPECT_EQ(got[k].title, want[k].title);
      EXPECT_EQ(got[k].folder, want[k].folder);
      EXPECT_EQ(got[k].photos, want[k].photos);
      EXPECT_EQ(got[k].videos, want[k].videos);
      EXPECT_EQ(got[k].updated, want[k].updated);
      EXPECT_EQ(got[k].service_count, want[k].photos + want[k].videos);
    }
  };
  const long long day = 86400, first = 1500000000;
  test::serve_account(service, account(30));
  gui.clear();
  set_run_stop(std::stop_source{});
  check(account_albums(*current_session(), gui),
        {{"72157000000000001", "Trip", "Trip", 2, 1, first + 2 * day},
         {"72157000000000002", "Trip", "Trip_72157000000000002", 2, 0, first + 3 * day},
         {"72157000000000003", "Big: all/most?", "Big_allmost", 19, 1, first + 19 * day}});
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

  service.set_method("flickr.photosets.getList", [](const FakeService::Params&) {
    const json sets = {{"page", 1},
                       {"pages", 1},
                       {"photoset",
                        {{{"id", "1"},
                          {"title", {{"_content", "numbers"}}},
                          {"photos", 7},
                          {"videos", 2},
                          {"date_update", 1700000000}},
                         {{"id", "2"},
                          {"title", {{"_content", "digits"}}},
                          {"photos", "3"},
                          {"videos", "4"},
                          {"date_update", "1600000000"}},
                         {{"id", "3"}, {"title", {{"_content", "nodate"}}}, {"photos", "5"}},
                         {{"id", "4"},
                          {"title", {{"_content", "baddate"}}},
                          {"photos", 1},
                          {"videos", -3},
                          {"date_update", "soon"}}}}};
    return json{{"photosets", sets}, {"stat", "ok"}};
  });
  gui.clear();
  check(account_albums(*current_session(), gui), {{"1", "numbers", "numbers", 7, 2, 1700000000},
                                                  {"2", "digits", "digits", 3, 4, 1600000000},
                                                  {"3", "nodate", "nodate", 5, 0, 0},
                                                  {"4", "baddate", "baddate", 1, 0, 0}});
}

TEST_F(AccountTest, UnsignedRunSeesOnlyWhatIsPublic) {
  settings().api_secret.clear();
  service.require_signatures(false);
  test::serve_account(service, account(12));
  run_me();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(count_with(service.search_targets(), "oauth_"), 0);
  std::set<std::string> expected{"favorites"};
  for (long long k = 0; k < 12; ++k) {
    if (k % 5 == 4) continue;
    const std::string id = std::to_string(1001 + k);
    expected.insert(image_name(id));
    if (k % 2 == 0) expected.insert(id + "_o.jpg");
    if (id == "1002") expected.insert("1002.mp4");
  }
  const auto in_root = names_in(root());
  EXPECT_EQ(std::set<std::string>(in_root.begin(), in_root.end()), expected);
  EXPECT_EQ(names_in(root() + "/favorites"), std::vector<std::string>{image_name("9001")});
  EXPECT_EQ(count_with(service.search_targets(), "flickr.photosets.getPhotos"), 0);
}

// Which texts and addresses in user mode are the account, and "me" without
// sign-in: one line and no request.
TEST_F(AccountTest, WhatNamesTheAccount) {
  struct Row {
    std::string input;
    bool signed_in;
    bool account;  // the backup runs; otherwise a public search or the refusal
  };
  const Row rows[] = {
      {"me", true, true},
      {FakeOAuth::nsid, true, true},
      {FakeOAuth::username, true, true},
      {"https://www.flickr.com/photos/me/", true, true},
      {std::string("https://www.flickr.com/photos/") + FakeOAuth::nsid + "/", true, true},
      {"someone", true, false},
      {FakeOAuth::username, false, false},
      {"me", false, false},
      {"https://www.flickr.com/photos/me/", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input + (row.signed_in ? " signed in" : " signed out"));
    service.reset();
    test::serve_account(service, account(3));
    if (row.signed_in) {
      sign_in_signed_only();
    } else {
      set_current_session(std::nullopt);
      settings().api_secret.clear();
    }
    gui.clear();
    set_run_stop(std::stop_source{});
    if (const auto address = recognise_address(row.input)) {
      address_main_loop(*address, gui);
    } else {
      search_main_loop(row.input, row.input, Mode::user, gui);
    }
    const auto api = service.search_targets();
    EXPECT_EQ(count_with(api, "flickr.people.getPhotos") > 0, row.account);
    const bool refused = row.input.find("me") != std::string::npos && !row.signed_in;
    EXPECT_EQ(gui.has_line("サインインしていないので、自分のアカウントは取得できません。"),
              refused);
    if (refused) {
      EXPECT_TRUE(service.targets().empty());
      EXPECT_EQ(gui.lines().size(), 1u);
    } else if (!row.account) {
      EXPECT_EQ(count_with(api, "flickr.photos.search"), static_cast<long long>(api.size()));
    }
  }
}

// The account's backup is listed as the account, named for who is signed
// in, whether it waits in the queue behind a run or runs first; another
// user's photos stay a user's.
TEST_F(AccountTest, TheAccountsBackupIsListedAsTheAccount) {
  test::serve_account(service, account(3));
  const test::NoSessionBus no_bus(work);
  store_token(test::fake_session());
  const std::string backup = std::string("アカウントのバックアップ（") + FakeOAuth::username + "）";
  struct Row {
    std::string input;
    RequestKind kind;
    std::string name;
  };
  const Row rows[] = {
      {"me", RequestKind::account, backup},
      {FakeOAuth::nsid, RequestKind::account, backup},
      {FakeOAuth::username, RequestKind::account, backup},
      {"https://www.flickr.com/photos/me/", RequestKind::account, backup},
      {"someone", RequestKind::user, "someone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    gui.clear();
    gui.set_mode(Mode::user);
    set_run_stop(std::stop_source{});
    run_state().end_flag = false;  // a run is under way: the request is queued
    intake(IntakePath::start, row.input, gui);
    run_state().queue_lists.clear();
    run_state().end_flag = true;
    const SiteAddress address = recognise_address(row.input).value_or(SiteAddress{});
    main_sub(WorkRequest{"", row.input, address, Mode::user, 0, row.input}, gui);
    const auto events = gui.events<RequestEvent>();
    ASSERT_EQ(events.size(), 3u);  // queued; then, run first, started and done
    for (const RequestEvent& e : events) {
      EXPECT_EQ(request_kind_name(e.kind), request_kind_name(row.kind));
      EXPECT_EQ(e.name, row.name);
    }
  }
  forget_token();
}

// Stop during a file of the photostream, and as an album's list is asked
// for: what is on disk is whole (no temporaries, every file complete, every
// album entry the photostream's file), and an album whose walk did not end
// has no album.json.
TEST_F(AccountTest, StopLeavesNothingHalfDone) {
  enum class At { photostream_file, second_album };
  for (At at : {At::photostream_file, At::second_album}) {
    SCOPED_TRACE(at == At::photostream_file ? "during a file" : "at the second album");
    service.reset();
    sign_in_signed_only();
    fs::remove_all(dir);
    fs::create_directories(dir);
    FakeAccount a = account(30);
    a.image_bytes = 300 * 1024;
    test::serve_account(service, a);
    if (at == At::photostream_file) {
      FakeFile f;
      f.size = a.image_bytes;
      f.midway = [] { stop_run(); };
      service.add_file("/farm1/srv/" + image_name("1020"), f);
    } else {
      service.on_request([](const std::string& target) {
        if (target.find("photoset_id=72157000000000002") != std::string::npos) stop_run();
      });
    }
    run_me();
    EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename();
      EXPECT_EQ(name.find(".quillaby-"), std::string::npos) << e.path();
      if (e.is_regular_file() && name != "album.json") {
        EXPECT_EQ(e.file_size(), a.image_bytes) << e.path();
      }
    }
    if (at == At::photostream_file) {
      EXPECT_FALSE(fs::exists(root() + "/albums"));
      EXPECT_EQ(count_with(service.search_targets(), "flickr.photosets"), 0);
    } else {
      EXPECT_TRUE(fs::exists(album_dir("Trip") + "/album.json"));
      EXPECT_FALSE(fs::exists(album_dir("Trip_72157000000000002") + "/album.json"));
      EXPECT_FALSE(fs::exists(album_dir("Big_allmost")));
      EXPECT_FALSE(fs::exists(root() + "/favorites"));
      for (const std::string& name : names_in(album_dir("Trip")))
        if (name != "album.json") {
          EXPECT_EQ(stat_of(album_dir("Trip") + "/" + name).st_ino,
                    stat_of(root() + "/" + name).st_ino);
        }
    }
  }
}

// link_saved_file on its own: a hard link, an entry that already is the
// file, an entry that is another file, and a folder on another file system
// (a relative symbolic link).
TEST_F(AccountTest, LinkSavedFile) {
  const std::string target = dir + "/a.jpg";
  std::ofstream(target) << "photo bytes";
  fs::create_directories(dir + "/album");
  const std::string link = dir + "/album/a.jpg";
  link_saved_file(target, link);
  EXPECT_EQ(stat_of(link).st_ino, stat_of(target).st_ino);
  link_saved_file(target, link);  // already the file
  EXPECT_EQ(stat_of(target).st_nlink, 2u);
  fs::remove(link);
  std::ofstream(link) << "other bytes";
  link_saved_file(target, link);
  EXPECT_EQ(stat_of(link).st_ino, stat_of(target).st_ino);
  EXPECT_EQ(names_in(dir + "/album"), std::vector<std::string>{"a.jpg"});

  // /dev/shm is a file system of its own on most machines.
  struct stat shm {};
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == stat_of(dir).st_dev)
    GTEST_SKIP() << "no second file system to link across";
  const std::string other = "/dev/shm/qb-account-" + std::to_string(::getpid());
  fs::create_directories(other);
  fs::create_directory_symlink(other, dir + "/elsewhere");
  const std::string across = dir + "/elsewhere/a.jpg";
  link_saved_file(target, across);
  const std::string text = fs::read_symlink(other + "/a.jpg").string();
  EXPECT_NE(text.front(), '/') << text;
  EXPECT_EQ(read_all(across), "photo bytes");
  fs::remove_all(other);
}

// An album's links and its album.json are renamed into place, and the
// renames are flushed with their folder, or a crash could lose them.
TEST_F(AccountTest, AlbumFilesAndLinksLastThroughACrash) {
  const std::string target = dir + "/a.jpg";
  std::ofstream(target) << "photo bytes";
  fs::create_directories(dir + "/album");
  FileCallsRecorder recorder;
  write_file_whole(dir + "/album/album.json", "{}\n");
  EXPECT_EQ(recorder.folder_synced_after_rename(dir + "/album/album.json"), "");
  link_saved_file(target, dir + "/album/a.jpg");
  EXPECT_EQ(recorder.folder_synced_after_rename(dir + "/album/a.jpg"), "");
  EXPECT_EQ(read_all(dir + "/album/album.json"), "{}\n");
  EXPECT_EQ(names_in(dir + "/album"), (std::vector<std::string>{"a.jpg", "album.json"}));
}

// The service stops accepting the token while an album is walked (its
// first page answered, the second refused): the whole run ends with the
// line saying so, as a run from the window does, and what is on disk is
// whole: the albums walked before have album.json, the one cut short none,
// and nothing after it is asked for.
TEST_F(AccountTest, TokenRefusedDuringAnAlbumEndsTheRun) {
  test::serve_account(service, account(520));
  bool big_answered = false;
  service.on_request([&](const std::string& target) {
    if (target.find("photoset_id=72157000000000003") == std::string::npos) return;
    if (big_answered) service.revoke_token(test::Revocation::token_rejected);
    big_answered = true;
  });
  const test::NoSessionBus no_bus(work);
  store_token(test::fake_session());
  gui.clear();
  set_run_stop(std::stop_source{});
  const std::string me = "https://www.flickr.com/photos/me/";
  main_sub(WorkRequest{"", "", *recognise_address(me), Mode::user, 0, me}, gui);
  forget_token();

  EXPECT_TRUE(gui.has_line(kSignInInvalid));
  EXPECT_EQ(gui.lines().back(), "終わりました。");
  const auto api = service.search_targets();
  EXPECT_EQ(count_with(api, "photoset_id=72157000000000003"), 2);
  EXPECT_EQ(count_with(api, "flickr.favorites.getList"), 0);
  EXPECT_TRUE(fs::exists(album_dir("Trip") + "/album.json"));
  EXPECT_TRUE(fs::exists(album_dir("Trip_72157000000000002") + "/album.json"));
  EXPECT_FALSE(fs::exists(album_dir("Big_allmost") + "/album.json"));
  EXPECT_FALSE(fs::exists(root() + "/favorites"));
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename();
    EXPECT_EQ(name.find(".quillaby-"), std::string::npos) << e.path();
    if (e.is_regular_file() && name != "album.json") {
      EXPECT_EQ(e.file_size(), 5000u) << e.path();
    }
  }
  // The part of the cut album that was walked links the photostream's files.
  const auto walked = names_in(album_dir("Big_allmost"));
  EXPECT_FALSE(walked.empty());
  for (const std::string& name : walked)
    EXPECT_EQ(stat_of(album_dir("Big_allmost") + "/" + name).st_ino,
              stat_of(root() + "/" + name).st_ino)
        << name;
  set_run_stop(std::stop_source{});
}

// The value of `name` in a request's query, or "" when it has none.
std::string param_of(const std::string& target, const std::string& name) {
  const auto at = target.find("&" + name + "=");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 2;
  return target.substr(from, target.find('&', from) - from);
}

// Lines of files found already saved, by file name.
std::set<std::string> skipped(const std::vector<std::string>& lines) {
  static const std::string tail = "重複をスルーします。";
  std::set<std::string> out;
  for (const auto& line : lines)
    if (line.ends_with(tail))
      out.insert(fs::path(line.substr(0, line.size() - tail.size())).filename());
  return out;
}

// A second backup over the catalogue: the photostream is asked only for what
// was uploaded since the first run began (less a day), the account's changed
// photos through recentlyUpdated from the same point. A new photo is
// fetched; an old photo added to an album is linked from what is on disk; a
// renamed photo gets its JSON sidecar rewritten without a transfer; a
// replaced photo (a new secret, so a new address) is fetched. incremental = 0
// then walks everything, and asks nothing of recentlyUpdated.
TEST_F(AccountTest, ReRunAsksForWhatIsNewOrChanged) {
  use_catalogue();
  reset_sidecar_run();
  settings().metadata_json = true;
  service.set_method("flickr.photos.licenses.getInfo",
                     [](const FakeService::Params&) { return test::fake_licenses(); });
  FakeAccount a = account(12);
  a.photos[3]["title"] = "Old title";  // 1004
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(count_with(service.search_targets(), "flickr.photos.recentlyUpdated"), 0);
  EXPECT_EQ(count_with(service.search_targets(), "upload_date"), 0);
  const auto renamed_before = stat_of(root() + "/" + image_name("1004"));

  const long long now = static_cast<long long>(std::time(nullptr));
  a.photos.push_back(fake_photo("1013", {{"dateupload", std::to_string(now - 60)},
                                         {"ispublic", 1},
                                         {"url_o", service.url("/img/1013_o.jpg")}}));
  a.albums[0].photo_ids.push_back("1005");  // "Trip"; private, with an original
  a.photos[3]["title"] = "Renamed";
  a.photos[3]["lastupdate"] = std::to_string(now - 30);
  a.photos[5]["secret"] = "new1006";
  a.photos[5]["lastupdate"] = std::to_string(now - 30);
  test::serve_account(service, a);
  service.clear_log();
  run_me();
  reset_sidecar_run();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

  const auto lines = gui.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("前回（") &&
                                   l.ends_with("）以降の投稿だけを取得します。");
                          }),
            1);
  const auto api = service.search_targets();
  std::set<std::string> since;
  for (const std::string& t : api)
    if (t.find("flickr.people.getPhotos") != std::string::npos)
      since.insert(param_of(t, "min_upload_date"));
  ASSERT_EQ(since.size(), 1u) << ::testing::PrintToString(api);
  const long long from = std::stoll(*since.begin());
  EXPECT_GE(from, now - 86400 - 600);
  EXPECT_LE(from, now - 86400);
  // recentlyUpdated: once, from the same point, signed, with the lists' extras.
  std::vector<std::string> updated;
  for (const std::string& t : api)
    if (t.find("flickr.photos.recentlyUpdated") != std::string::npos) updated.push_back(t);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(param_of(updated[0], "min_date"), *since.begin());
  EXPECT_NE(updated[0].find("&per_page=500&extras=description,date_upload"), std::string::npos);
  EXPECT_NE(updated[0].find(",last_update,"), std::string::npos);
  EXPECT_NE(updated[0].find(std::string("oauth_token=") + FakeOAuth::access_token),
            std::string::npos);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("method=flickr.photos.recentlyUpdated") !=
                                       std::string::npos &&
                                   l.ends_with("を取得します。");
                          }),
            1);

  // Fetched: the new photo's files and the replaced photo's new image only.
  const auto fetched = service.file_targets();
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()),
            (std::set<std::string>{test::standard_image_target(a.photos.back()), "/img/1013_o.jpg",
                                   test::standard_image_target(a.photos[5])}));
  EXPECT_EQ(fetched.size(), 3u);

  // The renamed photo: its sidecar says so, its image is the same file.
  const json renamed = json::parse(read_all(root() + "/1004.json"), nullptr, false);
  ASSERT_TRUE(renamed.is_object());
  EXPECT_EQ(renamed["title"], "Renamed");
  EXPECT_EQ(stat_of(root() + "/" + image_name("1004")).st_ino, renamed_before.st_ino);
  EXPECT_EQ(json::parse(read_all(root() + "/1006.json"))["files"][0]["name"], "1006_new1006.jpg");

  // The old photo new to "Trip" is linked from the photostream's file.
  for (const char* name : {"1005_o.jpg", "1005_sec1005.jpg"})
    EXPECT_EQ(stat_of(album_dir("Trip") + "/" + name).st_ino, stat_of(root() + "/" + name).st_ino)
        << name;
  EXPECT_EQ(json::parse(read_all(album_dir("Trip") + "/album.json"))["photos"],
            (json{"1001", "1002", "1003", "1005"}));
  EXPECT_EQ(names_in(album_dir("Trip_72157000000000002")).size(), 4u);
  const json in_trip = json::parse(read_all(root() + "/1005.json"))["albums"];
  EXPECT_NE(std::find(in_trip.begin(), in_trip.end(),
                      json{{"id", "72157000000000001"}, {"title", "Trip"}}),
            in_trip.end());

  // Everything again: no upload date, no recentlyUpdated, every photo's
  // files found saved.
  settings().incremental = 0;
  service.clear_log();
  run_me();
  reset_sidecar_run();
  settings().metadata_json = false;
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(count_with(service.search_targets(), "upload_date"), 0);
  EXPECT_EQ(count_with(service.search_targets(), "flickr.photos.recentlyUpdated"), 0);
  EXPECT_FALSE(gui.has_line("前回"));
  EXPECT_TRUE(service.file_targets().empty());
  const auto found = skipped(gui.lines());
  for (const json& photo : a.photos) {
    const std::string id = photo["id"];
    EXPECT_EQ(found.count(id + "_" + photo["secret"].get<std::string>() + ".jpg"), 1u) << id;
  }
}

// A photostream walk over windows stopped halfway goes on where it stopped:
// the next run asks for its first page again, then for no window the stopped
// run completed.
TEST_F(AccountTest, StoppedWindowedPhotostreamResumes) {
  use_catalogue();
  settings()._o = 0;
  FakeAccount a = account(5000);
  a.albums.clear();
  // All uploaded before now, five and a half hours apart.
  for (std::size_t k = 0; k < a.photos.size(); ++k)
    a.photos[k]["dateupload"] = std::to_string(1500000000 + static_cast<long long>(k) * 20000);
  test::serve_account(service, a);
  const auto windows = [this] {
    std::vector<std::string> out;
    for (const std::string& t : service.search_targets())
      if (t.find("flickr.people.getPhotos") != std::string::npos)
        out.push_back(param_of(t, "min_upload_date") + "-" + param_of(t, "max_upload_date"));
    return out;
  };
  int asked = 0;
  service.on_request([&asked](const std::string& target) {
    if (target.find("flickr.people.getPhotos") != std::string::npos && ++asked == 9) stop_run();
  });
  run_me();
  const auto first = windows();
  ASSERT_EQ(first.size(), 9u);
  const auto first_files = service.file_targets();
  service.on_request([](const std::string&) {});
  service.clear_log();
  run_me();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_FALSE(gui.has_line("前回"));
  const auto second = windows();
  // The windows the first run finished: all but the one it was in.
  std::set<std::string> done(first.begin() + 1, first.end());
  done.erase(first.back());
  ASSERT_FALSE(done.empty());
  for (const std::string& w : second) EXPECT_EQ(done.count(w), 0u) << w;
  std::set<std::string> files(first_files.begin(), first_files.end());
  for (const std::string& f : service.file_targets()) EXPECT_TRUE(files.insert(f).second) << f;
  const auto saved = names_in(root());
  EXPECT_EQ(std::count_if(saved.begin(), saved.end(),
                          [](const std::string& name) { return name.ends_with(".jpg"); }),
            5000);
}

// More photos changed since the last run than recentlyUpdated reaches: the
// photostream is walked in its upload windows instead, and every changed
// photo, however old, gets its new file and its sidecar; an unchanged one's
// sidecar is left as it is.
TEST_F(AccountTest, MoreChangesThanTheMethodReachesWalkThePhotostream) {
  use_catalogue();
  constexpr long long kPhotos = 4600, kChanged = 4500;
  FakeAccount a;
  a.signed_only = true;
  for (long long k = 0; k < kPhotos; ++k)
    a.photos.push_back(fake_photo(std::to_string(1001 + k),
                                  {{"dateupload", std::to_string(1500000000 + k * 3600)}}));
  run_me_with_sidecars(a, "json");
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  ASSERT_EQ(service.file_targets().size(), static_cast<std::size_t>(kPhotos));
  const std::string unchanged = a.photos.back()["id"];
  const auto unchanged_before = stat_of(root() + "/" + unchanged + ".json");

  const long long now = static_cast<long long>(std::time(nullptr));
  std::set<std::string> wanted;
  for (long long k = 0; k < kChanged; ++k) {
    json& p = a.photos[static_cast<std::size_t>(k)];
    p["secret"] = "new" + p["id"].get<std::string>();
    p["title"] = "Changed";
    p["lastupdate"] = std::to_string(now - 30);
    wanted.insert(test::standard_image_target(p));
  }
  service.clear_log();
  run_me_with_sidecars(a, "json");
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(
      std::ranges::count(gui.lines(),
                         "変更された写真が4000枚を超えるので、フォトストリーム全体から探します。"),
      1);
  const auto fetched = service.file_targets();
  EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), wanted);
  for (long long k = 0; k < kChanged; ++k) {
    const std::string id = a.photos[static_cast<std::size_t>(k)]["id"];
    const json sidecar = json::parse(read_all(root() + "/" + id + ".json"), nullptr, false);
    ASSERT_TRUE(sidecar.is_object()) << id;
    EXPECT_EQ(sidecar["title"], "Changed") << id;
    EXPECT_EQ(sidecar["files"][0]["name"], id + "_new" + id + ".jpg") << id;
  }
  EXPECT_EQ(stat_of(root() + "/" + unchanged + ".json").st_ino, unchanged_before.st_ino);
}

// A failure of the recentlyUpdated step leaves the photostream's run
// unfinished: the next run asks both again from the same point, so no
// change is missed.
TEST_F(AccountTest, FailedUpdatesAreAskedAgainFromTheSamePoint) {
  use_catalogue();
  FakeAccount a = account(6);
  a.albums.clear();
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  SourceKey key;
  key.mode = "account";
  key.query = FakeOAuth::nsid;
  const auto state = [&key] {
    Catalog catalog(catalog_options().path);
    return catalog.state(catalog.source(key));
  };
  const auto first = state().last_complete;
  ASSERT_TRUE(first.has_value());

  std::vector<std::string> asked;
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failing" : "after the failure");
    service.clear_log();
    if (fail) {
      FakeFile broken;
      broken.status = 500;
      broken.body = "down";
      service.set_method_file("flickr.photos.recentlyUpdated", broken);
    } else {
      service.reset();
      sign_in_signed_only();
      test::serve_account(service, a);
    }
    run_me();
    EXPECT_EQ(gui.error_reports() > 0, fail) << ::testing::PrintToString(gui.error_texts());
    for (const std::string& t : service.search_targets())
      if (t.find("flickr.photos.recentlyUpdated") != std::string::npos)
        asked.push_back(param_of(t, "min_date"));
    const Catalog::SourceState after = state();
    EXPECT_EQ(after.run_started.has_value(), fail);
    if (fail) {
      EXPECT_EQ(after.last_complete, first);
    }
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], asked[1]);
  EXPECT_EQ(asked[0], std::to_string(*first - 86400));
}

// The collections as nested folders of relative links to the albums'
// folders, three deep, one album in two collections and a title two
// collections share; the photos in no album linked in not_in_any_album.
// A second run, after the service changed, removes what it no longer names
// and leaves alone what the run did not make.
TEST_F(AccountTest, CollectionsAndPhotosInNoAlbum) {
  FakeAccount a = account(12);
  const FakeCollection kyoto{
      "100-723", "Kyoto", "the city", {"72157000000000001", "72157000000000003"}, {}};
  const FakeCollection japan{"100-722", "Japan", "", {}, {kyoto}};
  const FakeCollection japan2{"100-724", "Japan", "the other", {"72157000000000002"}, {}};
  a.collections = {{"100-721", "Travel", "trips", {}, {japan, japan2}},
                   {"100-725", "Family: best/of", "", {"72157000000000001", "72157999"}, {}}};
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(count_with(service.search_targets(), "flickr.collections.getTree"), 1);
  EXPECT_EQ(count_with(service.search_targets(), std::string("getTree&api_key=") +
                                                     FakeOAuth::consumer_key +
                                                     "&user_id=" + FakeOAuth::nsid),
            1);

  const std::string tree = root() + "/collections";
  const std::string travel = tree + "/Travel";
  const std::string kyoto_dir = travel + "/Japan/Kyoto";
  EXPECT_EQ(names_in(tree), (std::vector<std::string>{"Family_bestof", "Travel"}));
  EXPECT_EQ(names_in(travel),
            (std::vector<std::string>{"Japan", "Japan_100-724", "collection.json"}));
  EXPECT_EQ(names_in(travel + "/Japan"), (std::vector<std::string>{"Kyoto", "collection.json"}));
  // Each link: relative, as many levels up as its folder is deep, and
  // leading to the album's folder.
  struct Link {
    std::string path, text, album;
  };
  const Link links[] = {
      {kyoto_dir + "/Trip", "../../../../albums/Trip", "Trip"},
      {kyoto_dir + "/Big_allmost", "../../../../albums/Big_allmost", "Big_allmost"},
      {travel + "/Japan_100-724/Trip_72157000000000002", "../../../albums/Trip_72157000000000002",
       "Trip_72157000000000002"},
      {tree + "/Family_bestof/Trip", "../../albums/Trip", "Trip"},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.path);
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(l.path)));
    EXPECT_EQ(fs::read_symlink(l.path).string(), l.text);
    EXPECT_TRUE(fs::equivalent(l.path, album_dir(l.album)));
  }
  EXPECT_EQ(names_in(kyoto_dir),
            (std::vector<std::string>{"Big_allmost", "Trip", "collection.json"}));
  EXPECT_EQ(
      json::parse(read_all(travel + "/collection.json")),
      (json{{"id", "100-721"},
            {"title", "Travel"},
            {"description", "trips"},
            {"children",
             {{{"kind", "collection"}, {"id", "100-722"}, {"title", "Japan"}, {"folder", "Japan"}},
              {{"kind", "collection"},
               {"id", "100-724"},
               {"title", "Japan"},
               {"folder", "Japan_100-724"}}}}}));
  // An album the album list does not name is listed, with no link.
  EXPECT_EQ(
      json::parse(read_all(tree + "/Family_bestof/collection.json"))["children"],
      (json{{{"kind", "album"}, {"id", "72157000000000001"}, {"title", "Trip"}, {"folder", "Trip"}},
            {{"kind", "album"},
             {"id", "72157999"},
             {"title", "set 72157999"},
             {"folder", nullptr}}}));
  EXPECT_EQ(json::parse(read_all(kyoto_dir + "/collection.json"))["children"][1],
            (json{{"kind", "album"},
                  {"id", "72157000000000003"},
                  {"title", "Big: all/most?"},
                  {"folder", "Big_allmost"}}));

  // Photos 1005 to 1012 are in no album; each of their files is linked.
  const std::string none = root() + "/not_in_any_album";
  std::vector<std::string> expected;
  for (int id = 1005; id <= 1012; ++id) {
    if (id % 2 == 1) expected.push_back(std::to_string(id) + "_o.jpg");
    expected.push_back(image_name(std::to_string(id)));
  }
  EXPECT_EQ(names_in(none), expected);
  for (const std::string& name : expected)
    EXPECT_EQ(stat_of(none + "/" + name).st_ino, stat_of(root() + "/" + name).st_ino) << name;

  // The service changes: a collection and an album's place in one go, and
  // photo 1005 joins an album. What someone put in the generated folders
  // (a file of their own) stays, and so does the folder holding it.
  a.collections[0].collections.pop_back();
  a.collections[0].collections[0].collections[0].album_ids = {"72157000000000001"};
  a.albums[0].photo_ids.push_back("1005");
  std::ofstream(travel + "/Japan_100-724/notes.txt") << "mine";
  std::ofstream(none + "/mine.jpg") << "mine too";
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(names_in(kyoto_dir), (std::vector<std::string>{"Trip", "collection.json"}));
  EXPECT_EQ(names_in(travel + "/Japan_100-724"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(json::parse(read_all(travel + "/collection.json"))["children"].size(), 1u);
  const auto now_none = names_in(none);
  EXPECT_EQ(std::count_if(now_none.begin(), now_none.end(),
                          [](const std::string& n) { return n.starts_with("1005"); }),
            0);
  EXPECT_EQ(now_none.size(), expected.size() - 2 + 1);
  EXPECT_EQ(read_all(none + "/mine.jpg"), "mine too");
  for (const char* name : {"1005_o.jpg", "1005_sec1005.jpg"}) {
    EXPECT_EQ(stat_of(root() + "/" + name).st_nlink, 2u) << name;  // photostream, Trip
    EXPECT_EQ(stat_of(album_dir("Trip") + "/" + name).st_ino, stat_of(root() + "/" + name).st_ino);
  }

  // The tree gone from the service: its folders go, the file of one's own
  // and its folder stay.
  a.collections.clear();
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(names_in(tree), std::vector<std::string>{"Travel"});
  EXPECT_EQ(names_in(travel), std::vector<std::string>{"Japan_100-724"});
}

// A tree the service does not give, or gives unreadable, is reported and
// leaves the collections' folders as they were.
TEST_F(AccountTest, CollectionsUnreadLeaveTheFoldersAlone) {
  FakeAccount a = account(6);
  a.collections = {{"100-1", "Top", "", {}, {{"100-2", "Inner", "", {"72157000000000001"}, {}}}}};
  test::serve_account(service, a);
  run_me();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  const std::string inner = root() + "/collections/Top/Inner";
  ASSERT_EQ(names_in(inner), (std::vector<std::string>{"Trip", "collection.json"}));
  const std::string inner_json = read_all(inner + "/collection.json");

  FakeFile down;
  down.status = 500;
  down.body = "down";
  const json unreadable = {{"collections", {{"collection", {{{"id", "100-1"}, {"set", 5}}}}}},
                           {"stat", "ok"}};
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    test::serve_account(service, a);
    if (row == 0) service.set_method_file("flickr.collections.getTree", down);
    if (row == 1)
      service.set_method("flickr.collections.getTree", [](const FakeService::Params&) {
        return test::fake_fail(1, "User not found");
      });
    if (row == 2)
      service.set_method("flickr.collections.getTree",
                         [unreadable](const FakeService::Params&) { return unreadable; });
    run_me();
    EXPECT_EQ(gui.error_reports(), 1) << ::testing::PrintToString(gui.error_texts());
    EXPECT_EQ(names_in(root() + "/collections"), std::vector<std::string>{"Top"});
    EXPECT_EQ(names_in(inner), (std::vector<std::string>{"Trip", "collection.json"}));
    EXPECT_EQ(read_all(inner + "/collection.json"), inner_json);
    // The photos in no album do not hang on the tree.
    EXPECT_TRUE(fs::exists(root() + "/not_in_any_album/" + image_name("1006")));
  }
}

// not_in_any_album is rebuilt only from albums walked to their end: an
// album that cannot be walked leaves it as it was.
TEST_F(AccountTest, PhotosInNoAlbumWaitForEveryAlbum) {
  FakeAccount a = account(12);
  test::serve_account(service, a);
  FakeFile broken;
  broken.status = 500;
  broken.body = "down";
  service.set_method_file("flickr.photosets.getPhotos", broken);
  run_me();
  EXPECT_GT(gui.error_reports(), 0);
  EXPECT_FALSE(fs::exists(root() + "/not_in_any_album"));
  EXPECT_TRUE(fs::exists(root() + "/" + image_name("1005")));
}

// Signed in, every list of the account's own photos asks for every safety
// level (the fake, as the service, hides moderate and restricted photos
// otherwise), and the JSON sidecar tells each photo's privacy and safety,
// and a date taken the service marks unknown as none. A search of other
// people's photos asks only what [advanced] safe_search says.
TEST_F(AccountTest, EveryPrivacyAndSafetyLevel) {
  FakeAccount a = account(12);
  struct Row {
    std::size_t photo;
    json members;
    json privacy, safety, date_taken;
    bool unknown;
  };
  const json taken = "2020-05-01 10:00:00";
  const std::vector<Row> rows = {
      {5,
       {{"ispublic", 1}, {"isfriend", 0}, {"isfamily", 0}, {"safety_level", "0"}},
       "public",
       "safe",
       nullptr,
       false},
      {6,
       {{"ispublic", 0}, {"isfriend", 1}, {"isfamily", 0}, {"safety_level", "1"}},
       "friends",
       "moderate",
       nullptr,
       false},
      {7,
       {{"ispublic", 0}, {"isfriend", 0}, {"isfamily", 1}, {"safety_level", "2"}},
       "family",
       "restricted",
       nullptr,
       false},
      {8,
       {{"ispublic", 0}, {"isfriend", 1}, {"isfamily", 1}},
       "friends & family",
       nullptr,
       nullptr,
       false},
      {9,
       {{"ispublic", 0}, {"isfriend", 0}, {"isfamily", 0}, {"safety_level", 2}},
       "private",
       "restricted",
       nullptr,
       false},
      {10, {{"datetaken", taken}, {"datetakenunknown", "1"}}, "public", nullptr, nullptr, true},
      {11,
       {{"datetaken", taken}, {"datetakenunknown", "0"}},
       "public",
       nullptr,
       "2020-05-01T10:00:00",
       false},
  };
  for (const Row& row : rows) a.photos[row.photo].update(row.members);
  a.albums[0].photo_ids.push_back("1008");  // a restricted photo in "Trip"
  a.favorites[1]["safety_level"] = "2";
  run_me_with_sidecars(a, "json");
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

  for (const Row& row : rows) {
    const std::string id = a.photos[row.photo]["id"];
    SCOPED_TRACE(id);
    const json doc = json::parse(read_all(root() + "/" + id + ".json"), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["privacy"], row.privacy);
    EXPECT_EQ(doc["safety"], row.safety);
    EXPECT_EQ(doc["date_taken"], row.date_taken);
    EXPECT_EQ(doc["date_taken_unknown"], row.unknown);
    // The new members in their agreed places.
    std::vector<std::string> keys;
    const auto in_order = nlohmann::ordered_json::parse(read_all(root() + "/" + id + ".json"));
    for (auto it = in_order.begin(); it != in_order.end(); ++it) keys.push_back(it.key());
    const auto after = [&keys](const std::string& k) {
      const auto at = std::find(keys.begin(), keys.end(), k);
      return at == keys.end() || at + 1 == keys.end() ? std::string() : *(at + 1);
    };
    EXPECT_EQ(after("date_taken_granularity"), "date_taken_unknown");
    EXPECT_EQ(after("views"), "privacy");
    EXPECT_EQ(after("privacy"), "safety");
  }
  EXPECT_TRUE(fs::exists(album_dir("Trip") + "/" + image_name("1008")));
  EXPECT_TRUE(fs::exists(root() + "/favorites/" + image_name("9002")));
  // Every list request of the account's own photos asks for every level.
  for (const char* method :
       {"flickr.people.getPhotos", "flickr.photosets.getPhotos", "flickr.favorites.getList"}) {
    const auto api = service.search_targets();
    EXPECT_GT(count_with(api, method), 0) << method;
    for (const std::string& t : api)
      if (t.find(method) != std::string::npos) {
        EXPECT_EQ(param_of(t, "safe_search"), "3") << t;
      }
  }
  EXPECT_NE(service.search_targets().front().find(",safety_level"), std::string::npos);

  // Someone else's photos: the service's own default unless set.
  for (const long long level : {0LL, 2LL}) {
    SCOPED_TRACE(level);
    settings().safe_search = level;
    service.clear_log();
    run_search_of("someone");
    settings().safe_search = 0;
    const auto api = service.search_targets();
    ASSERT_EQ(count_with(api, "flickr.photos.search"), 1);
    EXPECT_EQ(param_of(api.front(), "safe_search"), level == 0 ? "" : std::to_string(level));
  }
}

// A list tag as exiftool reads it (one item comes as text), sorted.
std::vector<std::string> sorted_tags(const json& fields, const char* tag) {
  std::vector<std::string> out;
  const json value = fields.value(tag, json());
  if (value.is_string()) out.push_back(value);
  if (value.is_array())
    for (const json& v : value) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  std::sort(out.begin(), out.end());
  return out;
}

// The XMP sidecars of an image and a video, read back by exiftool: the
// albums that hold the photo (both walks' albums, written by XMP alone,
// without a JSON sidecar to remember them), privacy and safety in
// Quillaby's namespace, and no date taken when it is unknown.
TEST_F(AccountTest, XmpNamesAlbumsPrivacyAndNoUnknownDate) {
  FakeAccount a = account(12);
  a.photos[1].update({{"ispublic", 0},
                      {"isfriend", 1},
                      {"isfamily", 0},
                      {"safety_level", "1"},
                      {"datetaken", "2019-01-01 00:00:00"},
                      {"datetakenunknown", "1"}});  // 1002, in Trip and Big
  a.photos[2].update({{"datetaken", "2019-02-03 04:05:06"}, {"datetakenunknown", 0}});  // 1003
  run_me_with_sidecars(a, "xmp");
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

  for (const std::string& file : {std::string("1002.mp4"), image_name("1002")}) {
    SCOPED_TRACE(file);
    const json fields = test::exiftool_fields(root() + "/" + file + ".xmp");
    const std::vector<std::string> lightroom = sorted_tags(fields, "XMP-lr:HierarchicalSubject");
    EXPECT_EQ(lightroom, (std::vector<std::string>{"Albums|Big: all/most?", "Albums|Trip"}));
    const std::vector<std::string> digikam = sorted_tags(fields, "XMP-digiKam:TagsList");
    EXPECT_EQ(digikam, (std::vector<std::string>{"Albums/Big: all/most?", "Albums/Trip"}));
    EXPECT_EQ(fields.value("XMP-quillaby:Privacy", json()), "friends") << fields.dump(2);
    EXPECT_EQ(fields.value("XMP-quillaby:Safety", json()), "moderate") << fields.dump(2);
    EXPECT_FALSE(fields.contains("XMP-photoshop:DateCreated")) << fields.dump(2);
    EXPECT_FALSE(fields.contains("XMP-xmp:CreateDate")) << fields.dump(2);
  }
  // Both "Trip" albums hold 1003: one tag, and its known date.
  const json fields = test::exiftool_fields(root() + "/" + image_name("1003") + ".xmp");
  EXPECT_EQ(fields.value("XMP-lr:HierarchicalSubject", json()), "Albums|Trip") << fields.dump(2);
  EXPECT_EQ(fields.value("XMP-photoshop:DateCreated", json()), "2019:02:03 04:05:06");
  EXPECT_EQ(fields.value("XMP-quillaby:Privacy", json()), "public");
  // A photo in no album is tagged with none.
  EXPECT_FALSE(test::exiftool_fields(root() + "/" + image_name("1012") + ".xmp")
                   .contains("XMP-lr:HierarchicalSubject"));
}

// The account's folder holds its private photos, and the catalogue knows
// them all: neither follows the umask (0644, 0755 for folders) to be
// readable by everyone.
TEST_F(AccountTest, TheAccountsFolderAndCatalogueAreOwnerOnly) {
  use_catalogue();
  test::serve_account(service, account(3));
  const mode_t old_umask = ::umask(022);
  run_me();
  ::umask(old_umask);
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_EQ(stat_of(root()).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(work + "/" + kCatalogFile).st_mode & 07777, 0600u);
}

// Removals mirrored. The account of 30 photos is backed up once, with the
// catalogue, sidecars (they keep the titles) and mirroring on; the service
// then changes and the next run mirrors it, or refuses to.
class MirrorTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    use_catalogue();
    settings().mirror_removals = 1;
    settings().metadata_json = true;
    // The fake's images are no real pictures to make thumbnails of.
    settings().site = 0;
    a = account(30);
    for (json& p : a.photos) p["title"] = "title of " + p["id"].get<std::string>();
    test::serve_account(service, a);
    run_me();
    ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
    ASSERT_TRUE(gui.error_lines().empty()) << ::testing::PrintToString(gui.error_lines());
  }
  void TearDown() override {
    mirror_options() = MirrorOptions{};
    AccountTest::TearDown();
  }

  // Photo ids the log says were asked for one by one.
  std::vector<std::string> looked_up() const {
    std::vector<std::string> out;
    for (const std::string& t : service.search_targets())
      if (t.find("flickr.photos.getInfo") != std::string::npos)
        out.push_back(param_of(t, "photo_id"));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::map<std::string, CatalogFile> catalogue_rows() const {
    std::map<std::string, CatalogFile> out;
    Catalog(catalog_options().path).each_file([&](const CatalogFile& f) { out[f.path] = f; });
    return out;
  }

  FakeAccount a;
};

TEST_F(MirrorTest, GonePhotoMovesAsideWithItsManifestAndAListingGlitchIsKept) {
  const std::string gone_file = root() + "/" + image_name("1004");
  const std::string bytes = read_all(gone_file);
  const std::string catalogued = catalog_path_of(settings().local_folder, gone_file);
  FakeAccount b = without(a, {"1004"});
  b.unlisted = {"1006"};
  service.clear_log();
  rerun(b);
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  EXPECT_TRUE(gui.error_lines().empty()) << ::testing::PrintToString(gui.error_lines());

  // Only the two photos the listing lacked were asked for; the walk was
  // whole, not only what is new since the first run.
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"1004", "1006"}));
  for (const std::string& t : service.search_targets())
    if (t.find("flickr.people.getPhotos") != std::string::npos) {
      EXPECT_EQ(t.find("min_upload_date"), std::string::npos) << t;
    }

  // The deleted photo's file is aside, whole; its album entry went with it.
  EXPECT_FALSE(fs::exists(gone_file));
  EXPECT_EQ(read_all(removed_dir() + "/" + image_name("1004")), bytes);
  EXPECT_FALSE(fs::exists(album_dir("Trip_72157000000000002") + "/" + image_name("1004")));
  const json manifest = json::parse(read_all(removed_dir() + "/removed.json"));
  ASSERT_EQ(manifest["moved"].size(), 1u) << manifest.dump();
  const json& entry = manifest["moved"][0];
  EXPECT_EQ(entry["id"], "1004");
  EXPECT_EQ(entry["title"], "title of 1004");
  EXPECT_EQ(entry["why"], "gone from the service");
  ASSERT_EQ(entry["files"].size(), 1u);
  EXPECT_EQ(entry["files"][0]["from"], catalogued);
  const auto rows = catalogue_rows();
  EXPECT_EQ(rows.count(catalogued), 0u);
  const auto aside = rows.find(entry["files"][0]["to"].get<std::string>());
  ASSERT_NE(aside, rows.end());
  EXPECT_TRUE(aside->second.gone);

  // The photo the listing missed is still on the service: kept, and told.
  EXPECT_TRUE(fs::exists(root() + "/" + image_name("1006")));
  EXPECT_TRUE(logged("1006")) << ::testing::PrintToString(gui.lines());

  // A run that finds nothing more gone moves nothing more.
  service.clear_log();
  rerun(b);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"1006"});
  EXPECT_EQ(json::parse(read_all(removed_dir() + "/removed.json"))["moved"].size(), 1u);
}

// Nothing is even looked at without mirroring, nor after a listing that
// cannot tell what is gone: each change below leaves photo 1004, deleted
// on the service, where it is.
TEST_F(MirrorTest, ListingsThatCannotBeTrustedMoveNothing) {
  const FakeAccount b = without(a, {"1004"});
  const std::string report = root() + "/backup-report.json";
  struct Case {
    const char* name;
    std::function<void(FakeAccount&)> change;
    std::string why;  // part of the log line; "" for no line
  };
  const std::vector<Case> cases = {
      {"mirroring off", [](FakeAccount&) { settings().mirror_removals = 0; }, ""},
      {"photos only", [](FakeAccount&) { settings()._media = 1; }, "絞り込んだ実行です"},
      {"a licence", [](FakeAccount&) { settings()._license = 4; }, "絞り込んだ実行です"},
      {"a page range", [](FakeAccount&) { settings().end_page = 1; }, "絞り込んだ実行です"},
      {"an empty listing",
       [](FakeAccount& c) {
         for (const json& p : c.photos) c.unlisted.insert(p["id"].get<std::string>());
       },
       "写真の一覧が空でした"},
      {"a count the service does not agree with", [](FakeAccount& c) { c.photo_count = 31; },
       "サービスの写真の数31枚"},
      {"another account's backup",
       [&report](FakeAccount&) {
         json doc = json::parse(read_all(report));
         doc["account"]["id"] = "99999999@N00";
         write_file_whole(report, doc.dump());
       },
       "99999999@N00"},
      {"an error in the run", [](FakeAccount&) {}, "エラーがありました"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    FakeAccount changed = b;
    c.change(changed);
    rerun(changed, [&] {
      if (std::string(c.name) != "an error in the run") return;
      FakeFile broken;
      broken.status = 500;
      broken.body = "down";
      service.set_method_file("flickr.favorites.getList", broken);
    });
    EXPECT_TRUE(looked_up().empty());
    EXPECT_TRUE(fs::exists(root() + "/" + image_name("1004")));
    EXPECT_FALSE(fs::exists(root() + "/removed"));
    if (!c.why.empty()) {
      EXPECT_TRUE(logged(c.why)) << ::testing::PrintToString(gui.lines());
    } else {
      EXPECT_FALSE(logged("サービスから消えた写真")) << ::testing::PrintToString(gui.lines());
    }
    settings() = [] {
      Settings s = settings();
      s.mirror_removals = 1;
      s._media = s._license = s.end_page = 0;
      return s;
    }();
  }
}

// A photo the service could not be asked about is not known to be gone:
// nothing moves, and the failure is reported.
TEST_F(MirrorTest, ALookupThatFailsMovesNothing) {
  rerun(without(a, {"1004"}), [&] {
    FakeFile broken;
    broken.status = 500;
    broken.body = "down";
    service.set_method_file("flickr.photos.getInfo", broken);
  });
  EXPECT_EQ(looked_up(), std::vector<std::string>{"1004"});
  EXPECT_GT(gui.reports().size(), 0u);
  EXPECT_TRUE(fs::exists(root() + "/" + image_name("1004")));
  EXPECT_FALSE(fs::exists(root() + "/removed"));
}

// A dry run moves nothing aside for any reason: the old file of an image
// replaced since is listed, and moved by the next run.
TEST_F(MirrorTest, ADryRunMovesNoReplacedFileEither) {
  FakeAccount b = a;
  for (json& p : b.photos)
    if (p["id"] == "1007") {
      p["lastupdate"] = std::to_string(std::time(nullptr) + 10);
      p["secret"] = "new1007";
    }
  const std::string old_file = root() + "/" + image_name("1007");
  mirror_options().dry_run = true;
  rerun(b);
  EXPECT_TRUE(fs::exists(root() + "/1007_new1007.jpg"));
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(root() + "/removed"));
  EXPECT_TRUE(logged(old_file + " → ")) << ::testing::PrintToString(gui.lines());
  mirror_options().dry_run = false;
  rerun(b);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(removed_dir() + "/" + image_name("1007")));
}

TEST(MirrorGuard, MoreThanFiftyOrFivePercentGoneAtOnceIsTooMany) {
  const struct {
    std::size_t gone, catalogued;
    bool too_many;
  } cases[] = {{1, 30, false},   {2, 30, true},     {1, 20, false},
               {2, 20, true},    {50, 1000, false}, {50, 999, true},
               {51, 1000, true}, {51, 5000, true},  {0, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(too_many_gone(c.gone, c.catalogued), c.too_many) << c.gone << " of " << c.catalogued;
}

// Two of 30 gone is more than 5 %: a dry run lists the moves; otherwise
// nothing moves until the window's question or --confirm-removals says yes.
// Turned on from the command line alone.
TEST_F(MirrorTest, ManyGoneAtOnceWaitForAYes) {
  settings().mirror_removals = 0;
  mirror_options().mirror = true;
  const FakeAccount b = without(a, {"1003", "1005"});
  const std::vector<std::string> files = {image_name("1003"), "1003_o.jpg", image_name("1005"),
                                          "1005_o.jpg"};
  const auto in_place = [&] {
    return std::all_of(files.begin(), files.end(),
                       [&](const std::string& f) { return fs::exists(root() + "/" + f); });
  };

  mirror_options().dry_run = true;
  rerun(b);
  EXPECT_TRUE(in_place());
  EXPECT_FALSE(fs::exists(root() + "/removed"));
  EXPECT_TRUE(gui.questions().empty());
  for (const std::string& f : files)
    EXPECT_TRUE(logged(root() + "/" + f)) << f << ::testing::PrintToString(gui.lines());
  EXPECT_TRUE(logged("--confirm-removals"));
  mirror_options().dry_run = false;

  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "the window says yes" : "the window says no");
    gui.set_confirm_answer(yes);
    rerun(b);
    EXPECT_EQ(gui.questions().size(), 1u);
    EXPECT_EQ(in_place(), !yes);
    EXPECT_EQ(gui.error_lines().size(), yes ? 0u : 1u) << ::testing::PrintToString(gui.lines());
  }
  for (const std::string& f : files) EXPECT_TRUE(fs::exists(removed_dir() + "/" + f)) << f;
}

TEST_F(MirrorTest, ConfirmedOnTheCommandLineManyGoneMoveWithoutAQuestion) {
  mirror_options().confirmed = true;
  rerun(without(a, {"1003", "1005"}));
  EXPECT_TRUE(gui.questions().empty());
  EXPECT_TRUE(gui.error_lines().empty()) << ::testing::PrintToString(gui.error_lines());
  const json manifest = json::parse(read_all(removed_dir() + "/removed.json"));
  std::set<std::string> ids;
  for (const json& e : manifest["moved"]) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"1003", "1005"}));
  EXPECT_FALSE(fs::exists(root() + "/1003_o.jpg"));
  EXPECT_TRUE(fs::exists(removed_dir() + "/1003_o.jpg"));
}

// The moves killed at each of their renames (the manifest's first, then
// each file's): every file is in its place or aside, whole, and the next
// run's first step finishes what the manifest names.
TEST_F(AccountTest, AKillDuringTheMovesLosesNothingAndTheNextRunFinishes) {
  use_catalogue();
  const std::vector<std::string> names = {"a1.jpg", "a2.jpg", "b1.jpg", "b2.jpg"};
  for (int kill_at = 1; kill_at <= 5; ++kill_at) {
    SCOPED_TRACE("killed at rename " + std::to_string(kill_at));
    const std::string root_dir = dir + "/account" + std::to_string(kill_at);
    fs::create_directories(root_dir);
    std::vector<std::string> paths;
    {
      Catalog catalog(catalog_options().path);
      for (const std::string& n : names) {
        write_file_whole(root_dir + "/" + n, "bytes of " + n);
        CatalogFile row;
        row.path = catalog_path_of(settings().local_folder, root_dir + "/" + n);
        row.photo_id = n.substr(0, 1);
        row.label = n;
        catalog.record(row, std::nullopt);
        paths.push_back(row.path);
      }
    }
    const std::vector<Removal> removals = {
        {"a", "A", "gone from the service", {paths[0], paths[1]}},
        {"b", "B", "gone from the service", {paths[2], paths[3]}}};
    const std::vector<Move> moves = planned_moves(root_dir, removals);
    ASSERT_EQ(moves.size(), 4u);

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      static int renames_left;
      renames_left = kill_at;
      file_calls().rename = [](const char* from, const char* to) {
        if (--renames_left == 0) ::raise(SIGKILL);
        return system_file_calls().rename(from, to);
      };
      test::RecordingGui quiet;
      move_aside(root_dir, removals, quiet);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string here = root_dir + "/" + names[k];
      const std::string aside = disk_path_of(settings().local_folder, moves[k].to);
      EXPECT_NE(fs::exists(here), fs::exists(aside)) << names[k];
      EXPECT_EQ(read_all(fs::exists(here) ? here : aside), "bytes of " + names[k]);
    }
    const bool manifest = fs::exists(fs::path(disk_path_of(settings().local_folder, moves[0].to))
                                         .replace_filename("removed.json"));
    EXPECT_EQ(manifest, kill_at > 1);

    finish_moves(root_dir, gui);
    const auto rows = [&] {
      std::map<std::string, CatalogFile> out;
      Catalog(catalog_options().path).each_file([&](const CatalogFile& f) { out[f.path] = f; });
      return out;
    }();
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string aside = disk_path_of(settings().local_folder, moves[k].to);
      EXPECT_EQ(fs::exists(aside), manifest) << names[k];
      EXPECT_EQ(fs::exists(root_dir + "/" + names[k]), !manifest) << names[k];
      EXPECT_EQ(rows.count(manifest ? moves[k].to : moves[k].from), 1u) << names[k];
      EXPECT_EQ(rows.count(moves[k].from), manifest ? 0u : 1u) << names[k];
      if (manifest) {
        EXPECT_TRUE(rows.at(moves[k].to).gone) << names[k];
      }
    }
  }
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
}

}  // namespace
}  // namespace quillaby
