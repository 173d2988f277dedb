// The signed-in account's backup against the fake service, every request
// signed and verified: the photostream, albums as folders of links (bytes
// stored once), album.json, the folder names of albums sharing a title, a
// list and an album longer than a page, favourites, what an unsigned run
// sees, "me" without sign-in, Stop, and a token refused halfway.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "account/session.h"
#include "account/sign_in.h"
#include "account/token_store.h"
#include "core/settings.h"
#include "download/links.h"
#include "dupstore/store.h"
#include "fake_account.h"
#include "no_session_bus.h"
#include "run/address.h"
#include "run/worker.h"
#include "search/address_run.h"
#include "search/page_loop.h"
#include "search/sidecar_step.h"
#include "service_test.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_photo;
using test::FakeAccount;
using test::FakeAlbum;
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

// The names in a folder, sorted ("" for a missing folder: none).
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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
    WorkFolderTest::TearDown();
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
    run_state().main_loop = true;
    search_main_loop("me", "me", Mode::user, gui);
  }

  std::string root() const { return dir + "/" + FakeOAuth::username; }
  std::string album_dir(const std::string& name) const { return root() + "/albums/" + name; }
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
    // A photo in no album is in the photostream only.
    EXPECT_EQ(stat_of(root() + "/" + image_name(std::to_string(1000 + n))).st_nlink, 1u);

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

    // Again: nothing is fetched, every link still shares its file's inode.
    service.clear_log();
    run_me();
    EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
    EXPECT_TRUE(service.file_targets().empty());
    EXPECT_EQ(stat_of(root() + "/1003_o.jpg").st_nlink, 4u);
    EXPECT_EQ(names_in(root() + "/albums/Trip").size(), 7u);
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
  reset_sidecar_run();
  settings().metadata_json = true;
  test::serve_account(service, account(12));
  service.set_method("flickr.photos.licenses.getInfo",
                     [](const FakeService::Params&) { return test::fake_licenses(); });
  run_me();
  reset_sidecar_run();
  settings().metadata_json = false;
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

// With the token kept but no key secret, requests go unsigned: the backup
// then sees what anyone sees, the public photos and favourites and no album.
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
    run_state().main_loop = true;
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
      f.midway = [] { run_state().main_loop = false; };
      service.add_file("/farm1/srv/" + image_name("1020"), f);
    } else {
      service.on_request([](const std::string& target) {
        if (target.find("photoset_id=72157000000000002") != std::string::npos)
          run_state().main_loop = false;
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
  run_state().main_loop = true;
  main_sub(WorkRequest{"", "", *recognise_address("https://www.flickr.com/photos/me/")}, gui);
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
  run_state().main_loop = true;
}

}  // namespace
}  // namespace quillaby
