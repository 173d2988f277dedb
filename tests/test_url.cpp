// The address module: what each encoder keeps, what form decoding makes of
// a byte, how a query is joined to an address, and an address's parts.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "core/url.h"

namespace quillaby {
namespace {

using namespace std::string_literals;

TEST(Url, ComponentEncodingKeepsOnlyTheUnreservedAndQueryTextKeepsTheSlash) {
  struct Row {
    std::string text, component, query_text;
  };
  const std::vector<Row> rows = {
      {"aZ09-._~", "aZ09-._~", "aZ09-._~"},
      {"a b+c", "a%20b%2Bc", "a%20b%2Bc"},  // a space is %20, never "+"
      {"a/b", "a%2Fb", "a/b"},
      {"%2F", "%252F", "%252F"},  // an encoded slash in the text stays text
      {"猫", "%E7%8C%AB", "%E7%8C%AB"},
      {"\0\xFF"s, "%00%FF", "%00%FF"},
      {"=&?#!*'();:@$,[]", "%3D%26%3F%23%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D",
       "%3D%26%3F%23%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"},
      {"", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(encode_component(r.text), r.component);
    EXPECT_EQ(encode_query_text(r.text), r.query_text);
  }
}

TEST(Url, FormDecodingReadsPlusAsSpaceAndKeepsBrokenEscapes) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a+b%20c%2B", "a b c+"}, {"%zz%4", "%zz%4"}, {"%", "%"},
      {"%e7%8C%aB", "猫"},  // either letter case
      {"a%00b", "a\0b"s},   // a NUL byte does not end the text
      {"%FF", "\xFF"},      // bytes come back as they are
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(form_decode(in), out);
  }
  EXPECT_EQ(form_decode_text("%FF+x"), "\xEF\xBF\xBD x");
}

TEST(Url, ValidUtf8IsExactlyWhatSanitizingLeavesAlone) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},          // é
      {"\xE7\x8C\xAB", true},      // 猫
      {"\xF0\x9F\x98\x80", true},  // an emoji
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last
      {"\xC3", false},             // cut short
      {"\xE7\x8C", false},
      {"\xC0\xAF", false},  // overlong
      {"\xE0\x9F\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},  // a continuation byte alone
      {"\xFF", false},
      {"\xE7\x8C\xAB\x8C", false},  // one continuation byte too many
  };
  for (const Row& row : rows) {
    // At every offset from the start of an ASCII run, so that a sequence
    // crossing a boundary of eight bytes is met too.
    for (std::size_t pad = 0; pad < 10; ++pad) {
      const std::string text = std::string(pad, 'a') + row.bytes + "tail of ascii";
      SCOPED_TRACE(text);
      EXPECT_EQ(is_utf8(text), row.valid);
      EXPECT_EQ(utf8_sanitize(text) == text, row.valid);
    }
  }
}

TEST(Url, QueryBuilderEncodesEachValueOnceAndJoinsAsTheAddressNeeds) {
  QueryBuilder q;
  q.add("text", "a b/c").add_encoded("tags", "%E7%8C%AB").add("k", "");
  EXPECT_EQ(q.text(), "text=a%20b%2Fc&tags=%E7%8C%AB&k=");
  EXPECT_EQ(q.appended_to("http://h/p"), "http://h/p?" + q.text());
  EXPECT_EQ(q.appended_to("http://h/p?"), "http://h/p?" + q.text());
  EXPECT_EQ(q.appended_to("http://h/p?a=1"), "http://h/p?a=1&" + q.text());
  EXPECT_EQ(QueryBuilder().appended_to("http://h/p?a=1"), "http://h/p?a=1");
}

TEST(Url, PartsAreReadByLibcurl) {
  struct Row {
    std::string address;
    std::string scheme, host, port, path, query;
    bool has_user;
  };
  const std::vector<Row> rows = {
      {"HTTPS://Api.Example.COM:8080/Services/Rest/?x=1&y=%20#frag", "https", "api.example.com",
       "8080", "/Services/Rest/", "x=1&y=%20", false},
      {"http://example.com", "http", "example.com", "", "/", "", false},
      {"https://example.com:443/a", "https", "example.com", "443", "/a", "", false},
      {"https://h/a/../b/./c?", "https", "h", "", "/a/../b/./c", "", false},
      {"https://user:pw@h/", "https", "h", "", "/", "", true},
      {"http://127.0.0.1:8080/services/rest/?method=m", "http", "127.0.0.1", "8080",
       "/services/rest/", "method=m", false},
  };
  // Read again, each reading is the same: some are kept from the rounds
  // before, some have given way to the readings after them.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const Row& r : rows) {
      SCOPED_TRACE(r.address);
      const auto p = address_parts(r.address);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->scheme, r.scheme);
      EXPECT_EQ(p->host, r.host);
      EXPECT_EQ(p->port, r.port);
      EXPECT_EQ(p->path, r.path);
      EXPECT_EQ(p->query, r.query);
      EXPECT_EQ(p->has_user, r.has_user);
    }
    for (const std::string bad :
         {"", "no address", "/relative/path", "https://a b/", "http://h:x/"}) {
      SCOPED_TRACE(bad);
      EXPECT_FALSE(address_parts(bad).has_value());
    }
  }
}

TEST(Url, RedactMasksEverySecretValueAndNothingAroundIt) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://api/services/rest/?method=m&api_key=0123abcd&text=q",
       "https://api/services/rest/?method=m&api_key=****&text=q"},
      {"http://g/geoCoder?appid=dj0-x_y.z&query=a", "http://g/geoCoder?appid=****&query=a"},
      {"h/?oauth_consumer_key=K&oauth_token=T&oauth_token_secret=S&oauth_verifier=1-2&"
       "oauth_nonce=N&oauth_signature=a%2Fb%3D",
       "h/?oauth_consumer_key=****&oauth_token=****&oauth_token_secret=****&oauth_verifier=****&"
       "oauth_nonce=****&oauth_signature=****"},
      // A message goes on after the address; markup around an excerpt stays.
      {"https://h/?api_key=K: HTTP status 500", "https://h/?api_key=****: HTTP status 500"},
      {"<a href=\"/?oauth_token=T\">x</a>", "<a href=\"/?oauth_token=****\">x</a>"},
      {"api_key=K\noauth_token=T\tappid=A)", "api_key=****\noauth_token=****\tappid=****)"},
      // Each occurrence, also when the same value comes twice.
      {"?api_key=K&x=1 then ?api_key=K", "?api_key=****&x=1 then ?api_key=****"},
      // Nothing sent, nothing to hide; other parameters are left as they are.
      {"?api_key=&text=q", "?api_key=&text=q"},
      {"?api_keys=1&oauth_callback=oob&user_id=1@N0",
       "?api_keys=1&oauth_callback=oob&user_id=1@N0"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redact(in), out);
  }
}

TEST(Url, OneOwnerPerHandle) {
  static_assert(!std::is_copy_constructible_v<Url> && !std::is_copy_assignable_v<Url>);
  static_assert(std::is_nothrow_move_constructible_v<Url> &&
                std::is_nothrow_move_assignable_v<Url>);
  auto a = Url::parse("https://a.example/x");
  auto b = Url::parse("https://b.example/y");
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  EXPECT_EQ(a->parts().host, "b.example");
  Url c = std::move(*a);
  EXPECT_EQ(c.parts().path, "/y");
}

}  // namespace
}  // namespace quillaby
