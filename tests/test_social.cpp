// What people wrote of the photos and who is in them ([advanced] social),
// asked photo by photo after the list and written into the JSON sidecars:
// the sidecar's parts against the service's answers, the calls each photo
// costs (none it does not need), the cost told before the calls, photos
// that vanish or withhold a part, and a re-run or a resumed pass asking only
// for what is not written yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/sign_in.h"
#include "catalog/catalog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "fake_account.h"
#include "fake_social.h"
#include "search/page_loop.h"
#include "search/sidecar_step.h"
#include "service_test.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_comment;
using test::fake_described_photo;
using test::fake_fave;
using test::fake_note;
using test::fake_person;
using test::FakePage;
using test::FakeSocialPhoto;

constexpr const char* kComments = "flickr.photos.comments.getList";
constexpr const char* kInfo = "flickr.photos.getInfo";
constexpr const char* kPeople = "flickr.photos.people.getList";
constexpr const char* kFaves = "flickr.photos.getFavorites";

class SocialTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    reset_sidecar_run();
    settings()._o = 1;
    settings().metadata_json = true;
    settings().social_comments = settings().social_notes = true;
    settings().social_people = settings().social_faves = true;
    service.set_method("flickr.photos.licenses.getInfo",
                       [](const test::FakeService::Params&) { return test::fake_licenses(); });
  }
  void TearDown() override {
    catalog_options() = CatalogOptions{};
    reset_sidecar_run();
    ServiceTest::TearDown();
  }

  // A listed photo with its original and the counts the list gives.
  json listed(const std::string& id, long long comments, long long faves,
              const std::string& last_update = "1600000000") {
    const std::string target = "/img/" + id + "_o.jpg";
    service.add_image(target, 5000);
    return fake_described_photo(id, {{"url_o", service.url(target)},
                                     {"count_comments", std::to_string(comments)},
                                     {"count_faves", faves},
                                     {"lastupdate", last_update}});
  }

  void serve(const std::vector<json>& photos) {
    service.set_page(1, FakePage{static_cast<long long>(photos.size()), photos});
  }

  void search() { flicker_main_loop("q", "q", gui); }

  json sidecar(const std::string& id) {
    std::ifstream in(path_of(id + ".json"), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const json doc = json::parse(text, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << id << ": " << text;
    return doc;
  }

  // The calls of `method` the service saw for photo `id`.
  long long calls(const char* method, const std::string& id) const {
    long long n = 0;
    for (const std::string& t : service.targets()) {
      const auto at = t.find("photo_id=" + id);
      const auto end = at + 9 + id.size();
      if (t.find(std::string("method=") + method) != std::string::npos && at != std::string::npos &&
          (end == t.size() || t[end] == '&'))
        ++n;
    }
    return n;
  }

  long long social_calls() const {
    long long n = 0;
    for (const std::string& t : service.targets())
      for (const char* m : {kComments, kInfo, kPeople, kFaves})
        if (t.find(std::string("method=") + m + "&") != std::string::npos) ++n;
    return n;
  }

  // Comments numbered from `first`, a minute apart.
  static std::vector<json> comments(int n, int first = 1) {
    std::vector<json> out;
    for (int k = first; k < first + n; ++k)
      out.push_back(fake_comment("c" + std::to_string(k), "writer" + std::to_string(k % 7),
                                 "<b>nice</b> #" + std::to_string(k), 1600000000 + 60LL * k));
    return out;
  }
};

TEST_F(SocialTest, EachPartLandsInTheSidecarAndOnlyNeededCallsAreMade) {
  std::map<std::string, FakeSocialPhoto> social;
  // 201: nothing written, nobody tagged, nobody faved.
  social["201"] = {};
  // 202: a comment, a note, two people (one with a box), 60 faves over two
  // pages of 50, a place, and a date taken the service does not know.
  FakeSocialPhoto& full = social["202"];
  full.comments = {fake_comment("c1", "alice", "<a href=\"x\">見事</a> &amp; more", 1600000060)};
  full.notes = {fake_note("n1", "bob", 10, 20, 30, 40, "富士山")};
  full.has_people = true;
  full.people = {fake_person("p1@N01", true), fake_person("p2@N01", false)};
  for (int k = 0; k < 60; ++k)
    full.faves.push_back(fake_fave("f" + std::to_string(k), 1600001000 + k));
  full.location = test::fake_location();
  full.taken_unknown = true;
  // 203: 1,300 comments, all in one answer.
  social["203"].comments = comments(1300);
  // 204 is listed but gone by the time its comments are asked for.
  // 205: its faves are withheld by its owner.
  social["205"].faves = {fake_fave("x", 1)};
  social["205"].fail[kFaves] = 2;
  test::serve_social(service, social);
  serve({listed("201", 0, 0), listed("202", 1, 60), listed("203", 1300, 0), listed("204", 3, 0),
         listed("205", 0, 5)});

  search();

  // Told once, before the calls: 2 + 5 + 3 + 3 + 3 at most, as people's
  // calls are counted for every photo getInfo may say has people.
  EXPECT_TRUE(gui.has_line("コメントなど: 5 枚の写真に 16 回の問い合わせ（約 1 分）"))
      << ::testing::PrintToString(gui.lines());
  EXPECT_TRUE(
      gui.has_line("コメントなど: 5 枚の写真の情報を書きました（見つからない写真 1 "
                   "枚、見せてもらえない部分 1 件）"))
      << ::testing::PrintToString(gui.lines());
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

  // No call a count or getInfo says is not needed; nothing more for a photo
  // that is gone.
  const std::map<std::string, std::vector<long long>> want = {// comments, getInfo, people, faves
                                                              {"201", {0, 1, 0, 0}},
                                                              {"202", {1, 1, 1, 2}},
                                                              {"203", {1, 1, 0, 0}},
                                                              {"204", {1, 0, 0, 0}},
                                                              {"205", {0, 1, 0, 1}}};
  for (const auto& [id, counts] : want)
    EXPECT_EQ((std::vector<long long>{calls(kComments, id), calls(kInfo, id), calls(kPeople, id),
                                      calls(kFaves, id)}),
              counts)
        << id;
  EXPECT_EQ(social_calls(), 11);

  const json f = sidecar("202");
  // The parts come after the list's members, in their order.
  std::ifstream in(path_of("202.json"));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t at = text.find("\"files\"");
  for (const char* k :
       {"comments", "notes", "people", "faves", "has_people", "location", "social_last_update"}) {
    const std::size_t next = text.find(std::string("\n  \"") + k + "\"");
    ASSERT_NE(next, std::string::npos) << k;
    EXPECT_GT(next, at) << k << " out of order";
    at = next;
  }
  EXPECT_EQ(f["comments"], json::parse(R"({"state":"ok","items":[{"id":"c1",
      "author":{"id":"alice@N01","name":"alice","real_name":"alice Real"},
      "date":"2020-09-13T12:27:40Z","text":"<a href=\"x\">見事</a> &amp; more",
      "permalink":"https://www.flickr.com/photos/someone/1/#commentc1"}]})"));
  EXPECT_EQ(f["notes"], json::parse(R"({"state":"ok","frame":"500px","items":[{"id":"n1",
      "author":{"id":"bob@N01","name":"bob"},"box":{"x":10,"y":20,"w":30,"h":40},
      "text":"富士山"}]})"));
  EXPECT_EQ(f["people"], json::parse(R"({"state":"ok","items":[
      {"id":"p1@N01","name":"user p1@N01","real_name":"Real p1@N01",
       "box":{"x":12,"y":34,"w":56,"h":78}},
      {"id":"p2@N01","name":"user p2@N01","real_name":"Real p2@N01","box":null}]})"));
  ASSERT_EQ(f["faves"]["items"].size(), 60u);
  EXPECT_EQ(f["faves"]["state"], "ok");
  EXPECT_EQ(f["faves"]["items"][59],
            json::parse(R"({"id":"f59","name":"fan f59","real_name":"Fan f59",
                            "date":"2020-09-13T12:44:19Z"})"));
  EXPECT_EQ(f["has_people"], true);
  EXPECT_EQ(f["location"], json::parse(R"({"neighbourhood":"Mission Dolores",
      "locality":"San Francisco","county":"San Francisco","region":"California",
      "country":"United States"})"));
  EXPECT_EQ(f["social_last_update"], "2020-09-13T12:26:40Z");
  EXPECT_EQ(f["last_update"], f["social_last_update"]);
  EXPECT_TRUE(f["date_taken"].is_null());
  EXPECT_EQ(f["date_taken_unknown"], true);
  // What the list wrote is still there.
  EXPECT_EQ(f["files"].size(), 1u);
  EXPECT_EQ(f["title"], "photo 202");

  const json none = sidecar("201");
  for (const char* part : {"comments", "people", "faves"})
    EXPECT_EQ(none[part], json::parse(R"({"state":"ok","items":[]})")) << part;
  EXPECT_EQ(none["has_people"], false);
  EXPECT_EQ(none["location"], json::parse(R"({"neighbourhood":null,"locality":null,
      "county":null,"region":null,"country":null})"));
  EXPECT_EQ(none["date_taken_unknown"], false);

  const json many = sidecar("203");
  ASSERT_EQ(many["comments"]["items"].size(), 1300u);
  EXPECT_EQ(many["comments"]["items"][1299]["id"], "c1300");

  const json gone = sidecar("204");
  for (const char* part : {"comments", "notes", "people", "faves"})
    EXPECT_EQ(gone[part]["state"], "not found") << part;
  EXPECT_FALSE(gone.contains("has_people"));

  const json withheld = sidecar("205");
  EXPECT_EQ(withheld["faves"], json::parse(R"({"state":"permission denied","items":[]})"));
  EXPECT_EQ(withheld["comments"]["state"], "ok");
}

TEST_F(SocialTest, OffWithoutJsonSidecarsOrWithNothingAsked) {
  std::map<std::string, FakeSocialPhoto> social;
  social["301"].comments = comments(2);
  test::serve_social(service, social);
  serve({listed("301", 2, 0)});
  struct Row {
    const char* name;
    bool json, comments;
  };
  for (const Row& r : {Row{"no JSON sidecar", false, true}, Row{"nothing asked", true, false}}) {
    SCOPED_TRACE(r.name);
    service.clear_log();
    gui.clear();
    fs::remove(path_of("301.json"));
    settings().metadata_json = r.json;
    settings().social_comments = r.comments;
    settings().social_notes = settings().social_people = settings().social_faves = false;
    search();
    EXPECT_EQ(social_calls(), 0);
    for (const std::string& t : service.search_targets())
      EXPECT_EQ(t.find("count_comments"), std::string::npos) << t;
    for (const std::string& line : gui.lines())
      EXPECT_EQ(line.find("コメントなど"), std::string::npos) << line;
  }
}

// The signed-in account's lists (photostream, albums, favourites) are one
// request: one pass after them all, each photo asked once.
TEST_F(SocialTest, AnAccountBackupIsOnePassOverAllItsLists) {
  settings().social_notes = settings().social_people = settings().social_faves = false;
  test::FakeAccount a;
  std::map<std::string, FakeSocialPhoto> social;
  for (int k = 1; k <= 4; ++k) {
    const std::string id = std::to_string(1000 + k);
    json p = test::fake_photo(id, {{"dateupload", std::to_string(1500000000 + k * 86400)},
                                   {"ispublic", 1},
                                   {"url_o", service.url("/img/" + id + "_o.jpg")},
                                   {"lastupdate", "1600000000"},
                                   {"count_comments", std::to_string(k)}});
    a.photos.push_back(p);
    social[id].comments = comments(k);
  }
  a.albums = {{"72157000000000001", "Trip", "", {"1001", "1002"}}};
  a.favorites = {test::fake_photo("2001", {{"dateupload", "1500000000"},
                                           {"owner", "99@N01"},
                                           {"url_o", service.url("/img/2001_o.jpg")},
                                           {"lastupdate", "1600000000"},
                                           {"count_comments", "1"}})};
  social["2001"].comments = comments(1);
  test::serve_account(service, a);
  test::serve_social(service, social);
  test::sign_in_to_fake();
  search_main_loop("me", "me", Mode::user, gui);

  long long cost_lines = 0;
  for (const std::string& line : gui.lines())
    cost_lines += line.starts_with("コメントなど: 5 枚の写真に 5 回");
  EXPECT_EQ(cost_lines, 1) << ::testing::PrintToString(gui.lines());
  for (int k = 1; k <= 4; ++k) {
    const std::string id = std::to_string(1000 + k);
    EXPECT_EQ(calls(kComments, id), 1) << id;
    EXPECT_EQ(
        sidecar(std::string(test::FakeOAuth::username) + "/" + id)["comments"]["items"].size(),
        static_cast<std::size_t>(k))
        << id;
  }
  EXPECT_EQ(sidecar(std::string(test::FakeOAuth::username) + "/favorites/2001")["comments"]["items"]
                .size(),
            1u);
}

TEST_F(SocialTest, ATokenRefusedDuringThePassEndsTheRun) {
  settings().social_notes = settings().social_people = settings().social_faves = false;
  std::map<std::string, FakeSocialPhoto> social;
  for (const char* id : {"701", "702", "703"}) social[id].comments = comments(1);
  test::serve_social(service, social);
  serve({listed("701", 1, 0), listed("702", 1, 0), listed("703", 1, 0)});
  test::sign_in_to_fake();
  service.on_request([this](const std::string& target) {
    if (target.find(std::string("method=") + kComments) != std::string::npos &&
        target.find("photo_id=702") != std::string::npos)
      service.revoke_token(test::Revocation::code_98);
  });
  EXPECT_THROW(search(), SignInRejected);
  service.on_request(nullptr);
  EXPECT_EQ(sidecar("701")["comments"]["items"].size(), 1u);
  EXPECT_FALSE(sidecar("702").contains("comments"));
  EXPECT_EQ(calls(kComments, "703"), 0);
}

class SocialCatalogTest : public SocialTest {
 protected:
  void SetUp() override {
    SocialTest::SetUp();
    catalog_options().path = dir + "-catalog.db";
    settings().social_notes = settings().social_people = settings().social_faves = false;
  }
  void TearDown() override {
    fs::remove(dir + "-catalog.db");
    fs::remove(dir + "-catalog.db-wal");
    fs::remove(dir + "-catalog.db-shm");
    SocialTest::TearDown();
  }
};

TEST_F(SocialCatalogTest, ARerunAsksOnlyForPhotosWhoseLastUpdateChanged) {
  std::map<std::string, FakeSocialPhoto> social;
  social["401"].comments = comments(2);
  social["402"].comments = comments(3);
  test::serve_social(service, social);
  serve({listed("401", 2, 0), listed("402", 3, 0)});
  search();
  ASSERT_EQ(social_calls(), 2);

  // The same photos: their sidecars are written from the list again and
  // keep their comments; nothing is asked.
  service.clear_log();
  gui.clear();
  search();
  EXPECT_EQ(social_calls(), 0);
  EXPECT_EQ(sidecar("401")["comments"]["items"].size(), 2u);
  for (const std::string& line : gui.lines())
    EXPECT_EQ(line.find("コメントなど"), std::string::npos) << line;

  // A new comment on 402 moves its last update; only it is asked again.
  social["402"].comments = comments(4);
  test::serve_social(service, social);
  serve({listed("401", 2, 0), listed("402", 4, 0, "1600000500")});
  service.clear_log();
  search();
  EXPECT_EQ(calls(kComments, "401"), 0);
  EXPECT_EQ(calls(kComments, "402"), 1);
  EXPECT_EQ(sidecar("402")["comments"]["items"].size(), 4u);
  EXPECT_EQ(sidecar("402")["social_last_update"], "2020-09-13T12:35:00Z");

  // Asking for one more part asks every photo again, for that part too.
  settings().social_notes = true;
  service.clear_log();
  search();
  EXPECT_EQ(calls(kInfo, "401"), 1);
  EXPECT_EQ(calls(kInfo, "402"), 1);
  EXPECT_EQ(sidecar("401")["notes"]["state"], "ok");
}

TEST_F(SocialCatalogTest, PartsAskedForTheFirstTimeReachPhotosOfEarlierRuns) {
  std::map<std::string, FakeSocialPhoto> social;
  social["451"].comments = comments(2);
  social["452"] = {};
  test::serve_social(service, social);
  // Filtered by upload date as the service does, so a re-run that asks only
  // for what is new lists neither photo.
  service.set_collection({listed("451", 2, 0), listed("452", 0, 0), listed("453", 0, 0)});
  settings().social_comments = false;
  search();
  ASSERT_EQ(social_calls(), 0);

  // 453 is gone from the service meanwhile; its file stays.
  service.set_collection({listed("451", 2, 0), listed("452", 0, 0)});
  settings().social_comments = true;
  service.clear_log();
  search();
  EXPECT_EQ(calls(kComments, "451"), 1);
  EXPECT_EQ(sidecar("451")["comments"]["items"].size(), 2u);
  EXPECT_EQ(sidecar("452")["comments"]["state"], "ok");

  // Once every photo listed has them, the next run asks only for what is
  // new, though 453 never will.
  service.clear_log();
  search();
  EXPECT_EQ(social_calls(), 0);
  for (const std::string& t : service.search_targets())
    EXPECT_NE(t.find("min_upload_date"), std::string::npos) << t;
}

TEST_F(SocialCatalogTest, AFailedCallIsReportedAndItsPhotoAskedAgainNextTime) {
  std::map<std::string, FakeSocialPhoto> social;
  social["601"].comments = comments(1);
  social["601"].fail[kComments] = 105;  // the service is unavailable, and stays so
  social["602"].comments = comments(2);
  test::serve_social(service, social);
  serve({listed("601", 1, 0), listed("602", 2, 0)});
  search();
  EXPECT_EQ(gui.error_reports(), 1) << ::testing::PrintToString(gui.error_texts());
  EXPECT_FALSE(sidecar("601").contains("comments"));
  EXPECT_EQ(sidecar("602")["comments"]["items"].size(), 2u);
  EXPECT_TRUE(
      gui.has_line("コメントなど: 1 枚の写真の情報を書きました（見つからない写真 0 "
                   "枚、見せてもらえない部分 0 件）"))
      << ::testing::PrintToString(gui.lines());

  social["601"].fail.clear();
  test::serve_social(service, social);
  service.clear_log();
  gui.clear();
  search();
  EXPECT_EQ(calls(kComments, "601"), 1);
  EXPECT_EQ(calls(kComments, "602"), 0);
  EXPECT_EQ(sidecar("601")["comments"]["items"].size(), 1u);
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
}

TEST_F(SocialCatalogTest, AStoppedPassIsResumedByTheNextRequestWhateverItLists) {
  std::map<std::string, FakeSocialPhoto> social;
  std::vector<json> photos;
  for (int k = 1; k <= 6; ++k) {
    const std::string id = std::to_string(500 + k);
    social[id].comments = comments(k);
    photos.push_back(listed(id, k, 0));
  }
  test::serve_social(service, social);
  serve(photos);
  // Stop is asked for while the third photo's comments are on their way.
  std::stop_source stop;
  set_run_stop(stop);
  service.on_request([&stop](const std::string& target) {
    if (target.find(std::string("method=") + kComments) != std::string::npos &&
        target.find("photo_id=503") != std::string::npos)
      stop.request_stop();
  });
  search();
  service.on_request(nullptr);
  long long done = 0;
  for (int k = 1; k <= 6; ++k)
    if (sidecar(std::to_string(500 + k)).contains("comments")) ++done;
  ASSERT_GE(done, 2);
  ASSERT_LT(done, 6);

  // The next request lists none of them: the pass still ends the work the
  // stopped one left, and asks nothing of what was finished.
  set_run_stop(std::stop_source{});
  serve({});
  service.clear_log();
  gui.clear();
  search();
  EXPECT_TRUE(gui.has_line("コメントなど: " + std::to_string(6 - done) + " 枚の写真に " +
                           std::to_string(6 - done) + " 回の問い合わせ（約 1 分）"))
      << ::testing::PrintToString(gui.lines());
  EXPECT_EQ(social_calls(), 6 - done);
  for (int k = 1; k <= 6; ++k) {
    const std::string id = std::to_string(500 + k);
    EXPECT_EQ(sidecar(id)["comments"]["items"].size(), static_cast<std::size_t>(k)) << id;
  }
  service.clear_log();
  search();
  EXPECT_EQ(social_calls(), 0);
}

}  // namespace
}  // namespace quillaby
