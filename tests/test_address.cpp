// Addresses of the photo site as users paste them: what each form is
// recognised as, and a whole run of every kind against the fake service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/settings.h"
#include "fake_service.h"
#include "recording_gui.h"
#include "run/address.h"
#include "run/intake.h"
#include "run/run_state.h"
#include "run/worker.h"
#include "search/address_run.h"
#include "service_test.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using K = AddressKind;
using test::fake_fail;
using test::fake_list;
using test::fake_photo;
using test::FakeService;

// Turns a kind into text so that a failed check prints a word instead of a bare number. The switch
// has no default, which lets a compiler that warns about unhandled enumerators point here when a
// kind is added; "?" is left for a value outside the list.
const char* kind_name(K k) {
  switch (k) {
    case K::none:
      return "none";
    case K::user:
      return "user";
    case K::tag:
      return "tag";
    case K::album:
      return "album";
    case K::favorites:
      return "favorites";
    case K::gallery:
      return "gallery";
    case K::group:
      return "group";
    case K::photo:
      return "photo";
  }
  return "?";
}

// One pasted text and what recognise_address must make of it. The trailing arguments default to
// "", so a row lists only what its kind carries. For K::none the three strings play no part, as
// the loop checks only that nothing was recognised.
struct AddressRow {
  AddressRow(std::string t, K k, std::string u = "", std::string i = "", std::string n = "")
      : text(std::move(t)), kind(k), user(std::move(u)), id(std::move(i)), name(std::move(n)) {}
  std::string text;
  K kind;
  std::string user, id, name;  // name "" means the same as id
};

TEST(Address, EveryFormAndHostileOnes) {
  // 30 characters of prefix, 10000 letters and a slash: a well-formed profile address in
  // everything but length, so only a limit on the name can turn it away.
  const std::string long_user = "https://www.flickr.com/photos/" + std::string(10000, 'a') + "/";
  // For tags the id and the name differ: the id stays percent-encoded while the name is readable,
  // so "a b" gives id "a%20b" and name "a b". A slash stands plain in both, as the "a%2Fb" row
  // shows.
  const std::vector<AddressRow> rows = {
      // Profiles, by chosen name or account id, in every outward form.
      {"https://www.flickr.com/photos/janedoe/", K::user, "janedoe", "janedoe"},
      {"https://www.flickr.com/photos/janedoe", K::user, "janedoe", "janedoe"},
      {"http://www.flickr.com/photos/janedoe/", K::user, "janedoe", "janedoe"},
      {"www.flickr.com/photos/janedoe/", K::user, "janedoe", "janedoe"},
      {"flickr.com/photos/janedoe", K::user, "janedoe", "janedoe"},
      {"HTTPS://WWW.Flickr.COM/photos/janedoe/", K::user, "janedoe", "janedoe"},
      {"https://www.flickr.com/photos/janedoe/?ytcheck=1#top", K::user, "janedoe", "janedoe"},
      {"  https://www.flickr.com/photos/janedoe/\r\n", K::user, "janedoe", "janedoe"},
      {"https://www.flickr.com/photos/12345678@N01/", K::user, "12345678@N01", "12345678@N01"},
      // Tag pages: the tag alone (formerly "tagscat").
      {"https://www.flickr.com/photos/tags/cat", K::tag, "", "cat"},
      {"https://www.flickr.com/photos/tags/cat/?x=1", K::tag, "", "cat"},
      {"flickr.com/photos/tags/%E7%8C%AB", K::tag, "", "%E7%8C%AB", "猫"},
      {"https://www.flickr.com/photos/tags/a%2Fb", K::tag, "", "a/b", "a/b"},
      {"flickr.com/photos/tags/a b", K::tag, "", "a%20b", "a b"},
      // Albums, also in the older "sets" form.
      {"https://www.flickr.com/photos/janedoe/albums/72157600000000001", K::album, "janedoe",
       "72157600000000001"},
      {"www.flickr.com/photos/janedoe/albums/72157600000000001/#here", K::album, "janedoe",
       "72157600000000001"},
      {"http://flickr.com/photos/12345678@N01/sets/72157600000000002/?page=2", K::album,
       "12345678@N01", "72157600000000002"},
      // Favourites, galleries, group pools.
      {"https://www.flickr.com/photos/janedoe/favorites/", K::favorites, "janedoe", "janedoe"},
      {"flickr.com/photos/janedoe/favorites?view=lg", K::favorites, "janedoe", "janedoe"},
      {"https://www.flickr.com/photos/janedoe/galleries/72157622566655097/", K::gallery, "janedoe",
       "72157622566655097"},
      {"https://www.flickr.com/groups/cats-and-dogs/pool/", K::group, "", "cats-and-dogs"},
      {"www.flickr.com/groups/34427469792@N01/pool", K::group, "", "34427469792@N01"},
      // Single photos, their page within a list, and the short form.
      {"https://www.flickr.com/photos/janedoe/2733/", K::photo, "janedoe", "2733"},
      {"https://www.flickr.com/photos/janedoe/2733/in/album-72157600000000001/", K::photo,
       "janedoe", "2733"},
      {"https://flic.kr/p/2iqqwFK", K::photo, "", "49503139417"},
      {"flic.kr/p/21/", K::photo, "", "58"},
      {"http://flic.kr/p/Z?x#y", K::photo, "", "57"},
      // Not recognised: these keep the design's table.
      {"猫", K::none, "", ""},
      {"https://www.flickr.com/search/?text=cat", K::none, "", ""},
      {"https://www.flickr.com/", K::none, "", ""},
      {"https://www.flickr.com/photos/", K::none, "", ""},
      {"https://www.flickr.com/photos/tags/", K::none, "", ""},
      {"https://www.flickr.com/photos/tags/..", K::none, "", ""},
      {"https://www.flickr.com/photos/tags/%2E%2E", K::none, "", ""},
      {"https://www.flickr.com/photos/janedoe/albums/", K::none, "", ""},
      {"https://www.flickr.com/photos/janedoe/albums/..", K::none, "", ""},
      {"https://www.flickr.com/photos/janedoe/albums/72157/../../etc", K::none, "", ""},
      {"https://www.flickr.com/photos/janedoe/albums/721%2F..%2F57", K::none, "", ""},
      {"https://www.flickr.com/photos/janedoe/albums/721//", K::none, "", ""},
      {"https://www.flickr.com/photos/../albums/72157", K::none, "", ""},
      {"https://www.flickr.com/photos/a.b/", K::none, "", ""},
      {"https://www.flickr.com/photos/jane%2Fdoe/", K::none, "", ""},
      {"https://www.flickr.com/groups/../pool/", K::none, "", ""},
      {"https://www.flickr.com/photos/janedoe/123456789012345678901/", K::none, "", ""},
      {long_user, K::none, "", ""},
      {"https://www.flickr.com/photos/jane\xFF\xFE/", K::none, "", ""},
      {"https://www.flickr.com/photos/\xE7\x8C\xAB/", K::none, "", ""},
      {"https://flic.kr/p/0OIl", K::none, "", ""},          // letters outside base 58
      {"https://flic.kr/p/zzzzzzzzzzzz", K::none, "", ""},  // beyond 64 bits
      {"https://flic.kr/s/aHsk", K::none, "", ""},
      {"https://www.example.com/photos/janedoe/", K::none, "", ""},
      {"https://www.flickr.com.example.com/photos/janedoe/", K::none, "", ""},
      {"https://example.com/www.flickr.com/photos/janedoe/", K::none, "", ""},
      {"https://user@www.flickr.com/photos/janedoe/", K::none, "", ""},
      {"https://www.flickr.com:8080/photos/janedoe/", K::none, "", ""},
      {"https://www.flickr.com:/photos/janedoe/", K::none, "", ""},
      {"https://@www.flickr.com/photos/janedoe/", K::none, "", ""},
      {"https:///www.flickr.com/photos/janedoe/", K::none, "", ""},
      {"ftp://www.flickr.com/photos/janedoe/", K::none, "", ""},
      {"see https://www.flickr.com/photos/janedoe/", K::none, "", ""},
  };
  for (const auto& r : rows) {
    // Cut to 120 characters so that a failure in the 10000-letter row, or in one after it, does
    // not flood the output.
    SCOPED_TRACE(r.text.substr(0, 120));
    const auto got = recognise_address(r.text);
    if (r.kind == K::none) {
      // The streamed part is evaluated only when the expectation fails, that is when got holds a
      // value, so reading through it here is never done on an empty optional.
      EXPECT_FALSE(got.has_value()) << kind_name(got->kind) << " " << got->id;
      continue;
    }
    // An ASSERT, because the lines below read through got. It leaves the whole test, so rows after
    // a failing one are not tried.
    ASSERT_TRUE(got.has_value());
    // Compared as text, not as enumerators, so that a mismatch reads as "album" against "gallery".
    EXPECT_STREQ(kind_name(got->kind), kind_name(r.kind));
    EXPECT_EQ(got->user, r.user);
    EXPECT_EQ(got->id, r.id);
    // A row without a name expects the id again: the first profile row wants "janedoe" for both,
    // while the "%E7%8C%AB" tag row spells out "猫".
    EXPECT_EQ(got->name, r.name.empty() ? r.id : r.name);
  }
}

// Each message ends in a space because the rest of a log line is put straight after it, as in the
// album line looked for in the queue test below. A tag shows its readable name, not its encoded
// id.
TEST(Address, LogLinePerKind) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://www.flickr.com/photos/janedoe/", "ユーザー janedoe "},
      {"https://www.flickr.com/photos/tags/%E7%8C%AB", "タグ 猫 "},
      {"https://www.flickr.com/photos/janedoe/albums/72157600000000001",
       "アルバム 72157600000000001 "},
      {"https://www.flickr.com/photos/janedoe/favorites", "お気に入り janedoe "},
      {"https://www.flickr.com/photos/janedoe/galleries/72157622566655097",
       "ギャラリー 72157622566655097 "},
      {"https://www.flickr.com/groups/cats/pool/", "グループ cats "},
      {"https://flic.kr/p/2iqqwFK", "写真 49503139417 "},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(text);
    const auto a = recognise_address(text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(address_message(*a), message);
  }
}

TEST(Address, Base58AndAccountIds) {
  EXPECT_EQ(decode_base58("1"), "0");
  // "2" is worth 1 and "1" is worth 0, so the value is 1 * 58 + 0 = 58.
  EXPECT_EQ(decode_base58("21"), "58");
  EXPECT_EQ(decode_base58("2iqqwFK"), "49503139417");
  // 2^64 - 1, the largest value accepted. The next line raises the last digit by one, from "p" to
  // "q", and so is the smallest number that must be refused rather than wrap round to 0.
  EXPECT_EQ(decode_base58("JPwcyDCgEup"), "18446744073709551615");
  EXPECT_FALSE(decode_base58("JPwcyDCgEuq").has_value());  // 2^64
  // Empty input has no value at all, which is not the same as the "0" that "1" gives.
  EXPECT_FALSE(decode_base58("").has_value());
  EXPECT_FALSE(decode_base58("l").has_value());
  EXPECT_TRUE(is_account_id("12345678@N01"));
  // An account id is digits, "@N", digits, and nothing else. In turn these have no "@N", no digits
  // before it, none after it, another letter in place of N, a letter among the digits, and a
  // trailing letter.
  for (const char* no : {"janedoe", "@N01", "123@N", "123@X01", "12a@N01", "123@N01x"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_account_id(no));
  }
}

// The site's look-up and list methods as the service answers them, for the
// user "janedoe" (account 12345678@N01): each list holds one photo whose
// original is /img/<id>_o.jpg. A request missing what the method needs gets
// the service's failure, so a wrong parameter shows as a missing file.
class AddressRun : public test::ServiceTest {
 protected:
  // Static, so the handlers below with an empty capture list can use it too.
  static constexpr char kAccount[] = "12345678@N01";

  // The handlers form chains: the account, gallery or group id that a look-up returns is the one
  // the matching list method insists on. A run that skips the look-up, or passes on the text of
  // the address instead, gets a failure and saves nothing.
  void SetUp() override {
    ServiceTest::SetUp();
    settings().make_folder = 1;
    settings().local_folder = dir + "/";
    // Only the original is switched on here, which is why the files expected from the lists end in
    // "_o.jpg".
    settings()._o = 1;
    // The count checks come first because at() throws when the key is missing; a request without
    // these parameters is to be answered with a failure instead.
    const auto list_param_ok = [](const FakeService::Params& p) {
      return p.count("extras") && !p.at("extras").empty() && p.count("per_page") &&
             p.at("per_page") == "500";
    };
    // Registers the image and returns the list entry pointing at it, so an entry cannot name an
    // original that the service lacks. The handlers call it when they are asked, while the search
    // page below calls it at once.
    const auto one = [this](const std::string& id) {
      service.add_image("/img/" + id + "_o.jpg", 6000);
      return fake_photo(id, {{"url_o", service.url("/img/" + id + "_o.jpg")}});
    };
    service.set_method("flickr.urls.lookupUser", [](const FakeService::Params& p) {
      if (p.at("url") != "https://www.flickr.com/photos/janedoe/")
        return fake_fail(1, "User not found");
      return json{{"user", {{"id", kAccount}, {"username", {{"_content", "janedoe"}}}}},
                  {"stat", "ok"}};
    });
    // Captures by value because the two helper lambdas are locals of SetUp, and this handler is
    // called after SetUp has returned. The other list handlers do the same for the same reason.
    service.set_method("flickr.photosets.getPhotos", [=](const FakeService::Params& p) {
      if (!list_param_ok(p) || p.at("user_id") != kAccount ||
          p.at("photoset_id") != "72157600000000001")
        return fake_fail(1, "Photoset not found");
      return fake_list("photoset", {one("11")},
                       {{"id", "72157600000000001"}, {"title", "Summer/../2024"}});
    });
    service.set_method("flickr.favorites.getPublicList", [=](const FakeService::Params& p) {
      if (!list_param_ok(p) || p.at("user_id") != kAccount) return fake_fail(1, "User not found");
      return fake_list("photos", {one("21")});
    });
    // The number in a gallery's address is not the id its list method takes: the look-up puts
    // "66911286-" in front of it, and the handler below refuses the bare number.
    service.set_method("flickr.urls.lookupGallery", [](const FakeService::Params& p) {
      if (p.at("url") != "https://www.flickr.com/photos/janedoe/galleries/72157622566655097/")
        return fake_fail(1, "Gallery not found");
      return json{
          {"gallery", {{"id", "66911286-72157622566655097"}, {"title", {{"_content", "Cats"}}}}},
          {"stat", "ok"}};
    });
    service.set_method("flickr.galleries.getPhotos", [=](const FakeService::Params& p) {
      if (!list_param_ok(p) || p.at("gallery_id") != "66911286-72157622566655097")
        return fake_fail(1, "Invalid gallery ID");
      return fake_list("photos", {one("31")});
    });
    // The group name is left empty on purpose, so that the folder has to come from the "cats" in
    // the address and not from the answer or the account-like id.
    service.set_method("flickr.urls.lookupGroup", [](const FakeService::Params& p) {
      if (p.at("url") != "https://www.flickr.com/groups/cats/pool/")
        return fake_fail(1, "Group not found");
      return json{{"group", {{"id", "34427469792@N01"}, {"groupname", {{"_content", ""}}}}},
                  {"stat", "ok"}};
    });
    service.set_method("flickr.groups.pools.getPhotos", [=](const FakeService::Params& p) {
      if (!list_param_ok(p) || p.at("group_id") != "34427469792@N01")
        return fake_fail(2, "Group not found");
      return fake_list("photos", {one("41")});
    });
    // A short address carries no user name, so the "janedoe" folder expected for it can only come
    // from path_alias here; the nsid would give a different folder.
    service.set_method("flickr.photos.getInfo", [](const FakeService::Params& p) {
      if (p.at("photo_id") != "49503139417") return fake_fail(1, "Photo not found");
      return json{{"photo",
                   {{"id", "49503139417"},
                    {"media", "photo"},
                    {"owner", {{"nsid", kAccount}, {"path_alias", "janedoe"}}},
                    {"title", {{"_content", "A cat"}}},
                    {"dates", {{"taken", "2020-01-02 03:04:05"}}}}},
                  {"stat", "ok"}};
    });
    // Only the original is offered, matching the one size SetUp switches on. The test of size
    // labels puts its own handler in place of this one.
    service.set_method("flickr.photos.getSizes", [this](const FakeService::Params& p) {
      if (p.at("photo_id") != "49503139417") return fake_fail(1, "Photo not found");
      service.add_image("/img/49503139417_o.jpg", 6000);
      return json{{"sizes",
                   {{"size", json::array({{{"label", "Original"},
                                           {"source", service.url("/img/49503139417_o.jpg")}}})}}},
                  {"stat", "ok"}};
    });
    // The user and tag runs are searches: one photo, asked for by the right
    // user id or tag.
    test::FakePage page;
    // User and tag runs share this page and so save the same "1_o.jpg"; the folder and the
    // expected search text tell the two apart.
    page.total = 1;
    page.photos.push_back(one("1"));
    service.set_page(1, page);
  }

  // Works on the calling thread, so the files and messages can be checked as soon as it returns.
  // Its ASSERT leaves only this helper, not the test that called it, which then goes on to its own
  // checks.
  void run(const std::string& text) {
    const auto a = recognise_address(text);
    ASSERT_TRUE(a.has_value()) << text;
    address_main_loop(*a, gui);
  }

  // Every file under the download folder, as paths relative to it.
  std::set<std::string> saved() const {
    // A set, since directory order is unspecified. Tests compare it whole, so a stray extra file
    // fails them just as a missing one does.
    std::set<std::string> out;
    // Throws if the folder does not exist, so a test that removes the folder has to create it
    // again before asking.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }
};

TEST_F(AddressRun, EveryKindSavesItsPhotosIntoItsOwnFolder) {
  struct Row {
    const char* text;
    // A profile row expects the account id here, not "janedoe": the name has to be looked up
    // before the search is made.
    const char* search_text;  // what a search must ask for; "" for a list
    std::string file;         // relative to the download folder
  } rows[] = {
      {"https://www.flickr.com/photos/janedoe/", kAccount, "janedoe/1_o.jpg"},
      {"flickr.com/photos/tags/cat?view=all", "cat", "cat/1_o.jpg"},
      // The title's "/" and ".." cannot make a path.
      {"https://www.flickr.com/photos/janedoe/albums/72157600000000001#top", "",
       "Summer..2024/11_o.jpg"},
      {"www.flickr.com/photos/janedoe/favorites/", "", "janedoe_favorites/21_o.jpg"},
      {"https://www.flickr.com/photos/janedoe/galleries/72157622566655097", "", "Cats/31_o.jpg"},
      // An empty group name: the group's name in the address.
      {"https://www.flickr.com/groups/cats/pool/", "", "cats/41_o.jpg"},
      {"https://flic.kr/p/2iqqwFK", "", "janedoe/49503139417_o.jpg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Each row starts from an empty folder and an empty log, because both checks at the end of the
    // loop are exact and would otherwise count what earlier rows left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    gui.clear();
    service.expect_search_text(row.search_text);
    run(row.text);
    // The text is only printed on failure, and the empty case is tested first so that indexing [0]
    // is valid.
    EXPECT_EQ(gui.error_reports(), 0) << (gui.error_texts().empty() ? "" : gui.error_texts()[0]);
    EXPECT_EQ(saved(), std::set<std::string>{row.file});
  }
}

// A photo's address asks getSizes, which names sizes by their labels: each
// label must lead to the size its setting asks for, and to none other.
TEST_F(AddressRun, APhotosAddressSavesEachSizeItsLabelNames) {
  // Ties a label to its setting and its file letters. The setting is a pointer to member, so one
  // loop can clear or set whichever field a row names through settings().*flag.
  struct Row {
    const char* label;  // the service's getSizes label
    long long Settings::*flag;
    const char* size;  // the file's size letters
  } rows[] = {
      {"Square", &Settings::_sq, "sq"},     {"Large Square", &Settings::_q, "q"},
      {"Thumbnail", &Settings::_t, "t"},    {"Small", &Settings::_s, "s"},
      {"Small 320", &Settings::_n, "n"},    {"Medium 640", &Settings::_z, "z"},
      {"Medium 800", &Settings::_c, "c"},   {"Large", &Settings::_b, "b"},
      {"Large 1600", &Settings::_h, "h"},   {"Large 2048", &Settings::_k, "k"},
      {"X-Large 3K", &Settings::_3k, "3k"}, {"X-Large 4K", &Settings::_4k, "4k"},
      {"X-Large 5K", &Settings::_5k, "5k"}, {"X-Large 6K", &Settings::_6k, "6k"},
      {"Original", &Settings::_o, "o"},
  };
  // What the short code 2iqqwFK in the addresses below decodes to.
  const std::string id = "49503139417";
  // Every size of the table, and Medium, which no setting but the largest
  // only asks for.
  const auto offered = [&](bool with_original) {
    json list = json::array();
    const auto offer = [&](const char* label, const std::string& size) {
      const std::string target = "/img/" + id + "_" + size + ".jpg";
      service.add_image(target, 6000);
      list.push_back({{"label", label}, {"source", service.url(target)}});
    };
    // Medium is on offer in every case but expected in none; as saved() is compared whole,
    // fetching it by mistake would fail the test.
    offer("Medium", "m");
    // Wrapped in std::string to compare the letters; a bare != between two char pointers would
    // compare addresses.
    for (const Row& r : rows)
      if (with_original || std::string(r.size) != "o") offer(r.label, r.size);
    return json{{"sizes", {{"size", list}}}, {"stat", "ok"}};
  };
  // Puts back what a previous case changed, except max_size. The handler it installs copies
  // offered, which itself still refers to this test's locals, so it is usable only until the test
  // body ends.
  const auto fresh = [&](bool with_original) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    gui.clear();
    // SetUp has switched the original on; without clearing it, every row but the last would save a
    // second file.
    for (const Row& r : rows) settings().*(r.flag) = 0;
    service.set_method("flickr.photos.getSizes",
                       [=](const FakeService::Params&) { return offered(with_original); });
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh(true);
    // Exactly one setting is on, so for "Large Square" the folder must hold
    // "janedoe/49503139417_q.jpg" and nothing more.
    settings().*(row.flag) = 1;
    run("https://flic.kr/p/2iqqwFK");
    EXPECT_EQ(gui.error_reports(), 0) << (gui.error_texts().empty() ? "" : gui.error_texts()[0]);
    EXPECT_EQ(saved(), std::set<std::string>{"janedoe/" + id + "_" + row.size + ".jpg"});
  }
  // With the largest only, the largest offered: the original, else 6K.
  for (const bool with_original : {true, false}) {
    SCOPED_TRACE(with_original ? "largest only" : "largest only, no original");
    fresh(with_original);
    // All the single sizes are off, so the choice rests on this setting alone. fresh() does not
    // clear it, which is why these cases come after the loop over single sizes.
    settings().max_size = 1;
    run("https://flic.kr/p/2iqqwFK");
    EXPECT_EQ(saved(),
              std::set<std::string>{"janedoe/" + id + (with_original ? "_o" : "_6k") + ".jpg"});
  }
}

// The sidecar keeps the title as the service gave it, "Summer/../2024", although the folder
// holding it is named with the slashes taken out. It is named by photo id alone, without the size
// letters.
TEST_F(AddressRun, AnAlbumsPhotosSidecarsNameTheAlbum) {
  settings().metadata_json = true;
  run("https://www.flickr.com/photos/janedoe/albums/72157600000000001");
  std::ifstream in(dir + "/Summer..2024/11.json");
  // With exceptions off, a missing or broken file gives a discarded value, which the is_object
  // check then reports as an ordinary failure instead of a thrown error.
  const json doc = json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["albums"],
            json::array({{{"id", "72157600000000001"}, {"title", "Summer/../2024"}}}));
}

// The three addresses are of different kinds, but each needs the account id first, so the failed
// look-up has to end the run before any search or list request.
TEST_F(AddressRun, UnknownNameIsReportedWithTheServicesMessageAndNothingSearched) {
  for (const char* text : {"https://www.flickr.com/photos/nobody/",
                           "https://www.flickr.com/photos/nobody/albums/72157600000000001",
                           "https://www.flickr.com/photos/nobody/favorites"}) {
    SCOPED_TRACE(text);
    gui.clear();
    // The log is emptied for each address because the request count below must be that of this run
    // alone.
    service.clear_log();
    run(text);
    // Asserted, not just expected, because the next line reads element 0; the same goes for the
    // request count further down.
    ASSERT_EQ(gui.error_reports(), 1);
    EXPECT_NE(gui.error_texts()[0].find("User not found"), std::string::npos)
        << gui.error_texts()[0];
    // The look-up alone was asked; nothing listed, nothing saved.
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_NE(service.received()[0].target.find("flickr.urls.lookupUser"), std::string::npos);
    EXPECT_TRUE(saved().empty());
  }
}

// The test thread and the held search signal each other through one mutex and one condition
// variable: searching says the request has arrived, pasted says it may be answered. This fixes the
// order of events without relying on sleeps.
TEST_F(AddressRun, AlbumPastedDuringASearchIsQueuedAndRunAfterIt) {
  reset_run_state();
  gui.set_mode(Mode::search);
  // The search's first page is held until the album has been pasted.
  std::mutex m;
  std::condition_variable cv;
  bool pasted = false, searching = false;
  // The hook holds references to this test's locals. It must run on another thread than the
  // test's, which would otherwise wait for itself.
  service.on_search([&](long long) {
    std::unique_lock<std::mutex> hold(m);
    searching = true;
    cv.notify_all();
    // Waiting releases the mutex, which the test thread needs in order to set pasted. The 20
    // seconds keep a failure from hanging the test, and since pasted stays true, any later search
    // passes straight through.
    cv.wait_for(hold, std::chrono::seconds(20), [&] { return pasted; });
  });
  intake(IntakePath::start, "犬", gui);
  {
    // The predicate covers the case where the search arrived before this wait began. The block
    // ends the lock before the paste, as the same mutex is taken again below and cannot be locked
    // twice by one thread.
    std::unique_lock<std::mutex> hold(m);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(20), [&] { return searching; }));
  }
  const std::string album = "https://www.flickr.com/photos/janedoe/albums/72157600000000001";
  // The search is still held at this point, so the album arrives while a run is certain to be
  // under way and has to be queued.
  intake(IntakePath::paste, album, gui);
  {
    // Changed under the mutex so that the hook cannot test the flag, find it false, and then miss
    // the wake-up before it has gone to sleep.
    std::lock_guard<std::mutex> hold(m);
    pasted = true;
  }
  cv.notify_all();
  // Waits for the search and the queued album together; only then are the log and the folder
  // complete enough to check.
  join_worker();
  // Drops the hook before the mutex, condition variable and flags it refers to go out of scope.
  service.on_search(nullptr);

  const auto lines = gui.lines();
  // Gives a line's position in the log, or the number of lines when it is absent.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto queued = at(album + "をキューに入れます。");
  const auto dog = at("犬をダウンロードします。");
  const auto started = at("アルバム 72157600000000001 をダウンロードします。");
  // Cast to a signed type to match the iterator differences it is compared with.
  const auto end = static_cast<long>(lines.size());
  EXPECT_LT(dog, queued);
  EXPECT_LT(queued, started);
  // An absent line would sit at end, so this proves that the album's start was logged; with the
  // two checks above it, the other two lines must be present as well, in the order dog, queued,
  // started.
  EXPECT_LT(started, end);
  EXPECT_EQ(lines.back(), "終わりました。");
  EXPECT_EQ(saved(), (std::set<std::string>{"犬/1_o.jpg", "Summer..2024/11_o.jpg"}));
}

}  // namespace
}  // namespace quillaby
