// Addresses of the photo site as users paste them: what each form is
// recognised as, and a whole run of every kind against the fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "fake_service.h"
#include "recording_gui.h"
#include "run/address.h"
#include "run/intake.h"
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

struct AddressRow {
  AddressRow(std::string t, K k, std::string u = "", std::string i = "", std::string n = "")
      : text(std::move(t)), kind(k), user(std::move(u)), id(std::move(i)), name(std::move(n)) {}
  std::string text;
  K kind;
  std::string user, id, name;  // name "" means the same as id
};

TEST(Address, EveryFormAndHostileOnes) {
  const std::string long_user = "https://www.flickr.com/photos/" + std::string(10000, 'a') + "/";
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
      {"ftp://www.flickr.com/photos/janedoe/", K::none, "", ""},
      {"see https://www.flickr.com/photos/janedoe/", K::none, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 120));
    const auto got = recognise_address(r.text);
    if (r.kind == K::none) {
      EXPECT_FALSE(got.has_value()) << kind_name(got->kind) << " " << got->id;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_STREQ(kind_name(got->kind), kind_name(r.kind));
    EXPECT_EQ(got->user, r.user);
    EXPECT_EQ(got->id, r.id);
    EXPECT_EQ(got->name, r.name.empty() ? r.id : r.name);
  }
}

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
  EXPECT_EQ(decode_base58("21"), "58");
  EXPECT_EQ(decode_base58("2iqqwFK"), "49503139417");
  EXPECT_EQ(decode_base58("JPwcyDCgEup"), "18446744073709551615");
  EXPECT_FALSE(decode_base58("JPwcyDCgEuq").has_value());  // 2^64
  EXPECT_FALSE(decode_base58("").has_value());
  EXPECT_FALSE(decode_base58("l").has_value());
  EXPECT_TRUE(is_account_id("12345678@N01"));
  for (const char* no : {"janedoe", "@N01", "123@N", "123@X01", "12a@N01", "123@N01x"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_account_id(no));
  }
}

}  // namespace
}  // namespace quillaby
