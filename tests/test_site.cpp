// The browsable copy, built from a backup of the fake service's account:
// what survives of the service's markup, hostile text shown as text, every
// link and image local and resolving, a re-run after new photos rewriting
// only the pages that show them, and the public copy holding nothing of a
// private photo. (tests/site/test_site_browser.py looks at it in a real
// browser.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/regex.h"
#include "core/settings.h"
#include "service_test.h"
#include "site/markup.h"
#include "site/site.h"
#include "site_backup.h"
#include "test_files.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using test::read_all;

// The site's templates, styles and scripts as the source tree has them.
std::string data_folder() {
  const char* source = std::getenv("QUILLABY_SOURCE_DIR");
  return std::string(source != nullptr ? source : "..") + "/site";
}

TEST(SiteMarkup, KeepsOnlyTheServicesSimpleMarkup) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"plain text is escaped", "a < b & \"c\" > 'd'",
       "a &lt; b &amp; &quot;c&quot; &gt; &#39;d&#39;"},
      {"references the service wrote stay", "caf&eacute; &amp; &#233; &#xe9;",
       "caf&eacute; &amp; &#233; &#xe9;"},
      {"simple markup is kept", "<b>bold</b> <i>it</i> <strong>s</strong> <em>e</em>",
       "<b>bold</b> <i>it</i> <strong>s</strong> <em>e</em>"},
      {"line breaks", "one\ntwo\r\nthree<br/>four<BR>", "one<br>two<br>three<br>four<br>"},
      {"block quotes", "<blockquote>q</blockquote>", "<blockquote>q</blockquote>"},
      {"a script is text", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"an image with onerror is text", "<img src=x onerror=alert(1)>",
       "&lt;img src=x onerror=alert(1)&gt;"},
      {"attributes of a kept tag are dropped", "<b onclick=\"x()\" style=\"a\">t</b>", "<b>t</b>"},
      {"https link", "<a href=\"https://example.org/a?b=1&amp;c=2\">x</a>",
       "<a href=\"https://example.org/a?b=1&amp;c=2\" rel=\"nofollow noopener noreferrer\">x</a>"},
      {"relative link", "<a href='/photos/me/'>x</a>",
       "<a href=\"/photos/me/\" rel=\"nofollow noopener noreferrer\">x</a>"},
      {"javascript link loses its address", "<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"a scheme hidden by references", "<a href=\"jav&#x61;script&colon;alert(1)\">x</a>",
       "<a>x</a>"},
      {"a scheme hidden by a tab", "<a href=\"java\tscript:alert(1)\">x</a>", "<a>x</a>"},
      {"a scheme in capitals", "<a href=\"JAVASCRIPT:alert(1)\">x</a>", "<a>x</a>"},
      {"data address", "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>", "<a>x</a>"},
      {"a network-path address", "<a href=\"//evil.example/\">x</a>", "<a>x</a>"},
      {"a quoted '>' does not end the tag", "<a href=\"https://e.org/?a>b\" onclick=\"x\">y</a>",
       "<a href=\"https://e.org/?a&gt;b\" rel=\"nofollow noopener noreferrer\">y</a>"},
      {"unclosed elements are closed", "<b><i>x", "<b><i>x</i></b>"},
      {"a stray closing tag is dropped", "x</b></blockquote>y", "xy"},
      {"closing an outer element closes the inner ones", "<b><i>x</b>y</i>", "<b><i>x</i></b>y"},
      {"a link inside a link", "<a href=\"https://a.org\"><a href=\"https://b.org\">x</a></a>",
       "<a href=\"https://a.org\" rel=\"nofollow noopener noreferrer\">x</a>"},
      {"iframe and style are text", "<iframe src=\"https://e.org\"></iframe><style>*{}</style>",
       "&lt;iframe src=&quot;https://e.org&quot;&gt;&lt;/iframe&gt;&lt;style&gt;*{}&lt;/style&gt;"},
      {"an unfinished tag is text", "<b class=\"x", "&lt;b class=&quot;x"},
      {"a comment is text", "<!-- x --><b>y</b>", "&lt;!-- x --&gt;<b>y</b>"},
  };
  for (const Row& row : rows) EXPECT_EQ(site::clean_markup(row.in), row.out) << row.name;
}

TEST(SiteMarkup, TagsNameFilesSafely) {
  EXPECT_EQ(site::file_word("harbour"), "harbour");
  EXPECT_EQ(site::file_word("Sea-2"), "sea-2");
  EXPECT_EQ(site::file_word("../x"), "_2e_2e_2fx");
  EXPECT_EQ(site::file_word("東京"), "_e6_9d_b1_e4_ba_ac");
  EXPECT_EQ(site::file_word(""), "_");
  const std::string long_word(300, 'x');
  EXPECT_LE(site::file_word(long_word).size(), 120u);
  EXPECT_NE(site::file_word(long_word), site::file_word(long_word + "y"));
}

class SiteTest : public test::WorkFolderTest {
 protected:
  void SetUp() override {
    WorkFolderTest::SetUp();
    // The tests build the site themselves, to see what each build wrote.
    settings().site = 0;
    options.data_folder = data_folder();
    options.threads = 2;
  }
  void TearDown() override {
    set_current_session(std::nullopt);
    settings().api_secret.clear();
    WorkFolderTest::TearDown();
  }

  void back_up(const test::FakeAccount& a) {
    test::serve_site_account(service, a);
    test::back_up_site_account(a, gui);
    ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
  }

  std::string root() const { return test::site_account_folder(dir); }

  SiteResult build(const SiteOptions& o) {
    gui.clear();
    const SiteResult r = build_site(root(), o, gui);
    EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
    return r;
  }

  std::vector<std::string> files_under(const std::string& folder, const std::string& ext) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && (ext.empty() || e.path().extension() == ext))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  SiteOptions options;
};

// The elements of a page as a browser would read their start tags: the name
// and each attribute with its value (quoted values may hold '>').
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
};

std::vector<Element> elements_in(const std::string& html) {
  std::vector<Element> out;
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t k = 0; (k = html.find('<', k)) != std::string::npos;) {
    ++k;
    if (k >= html.size() || !letter(html[k])) continue;
    Element e;
    while (k < html.size() && (std::isalnum(static_cast<unsigned char>(html[k])) != 0))
      e.name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[k++])));
    while (k < html.size() && html[k] != '>') {
      if (space(html[k]) || html[k] == '/') {
        ++k;
        continue;
      }
      std::string name, value;
      while (k < html.size() && !space(html[k]) && html[k] != '=' && html[k] != '>')
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[k++])));
      if (k < html.size() && html[k] == '=') {
        ++k;
        if (k < html.size() && (html[k] == '"' || html[k] == '\'')) {
          const std::size_t close = html.find(html[k], k + 1);
          value = html.substr(k + 1, close - k - 1);
          k = close == std::string::npos ? html.size() : close + 1;
        } else {
          while (k < html.size() && !space(html[k]) && html[k] != '>') value += html[k++];
        }
      }
      e.attributes.emplace_back(std::move(name), std::move(value));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Addresses in a page: every href, src and poster attribute, by element.
std::vector<std::pair<std::string, std::string>> addresses_in(const std::string& html) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Element& e : elements_in(html))
    for (const auto& [name, value] : e.attributes)
      if (name == "href" || name == "src" || name == "poster") out.emplace_back(e.name, value);
  return out;
}

std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '%' && k + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      out += s[k];
    }
  }
  return out;
}

std::string html_decoded(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&amp;", "&"},
                                 {"&quot;", "\""},
                                 {"&#39;", "'"},
                                 {"&apos;", "'"},
                                 {"&lt;", "<"},
                                 {"&gt;", ">"}})
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// Every page: hostile text is text, nothing reaches out but a plain link,
// and every local address names a file.
TEST_F(SiteTest, PagesAreSafeAndEveryAddressResolves) {
  back_up(test::site_account(service, 16));
  const SiteResult r = build(options);
  EXPECT_EQ(r.photos, 18);  // the stream and both favourites: the owner's copy
  EXPECT_EQ(r.image_failures, 0);

  const std::string hostile = read_all(root() + "/site/photo/3003.html");
  EXPECT_NE(hostile.find("&lt;script&gt;window.qbRan=1&lt;/script&gt;&lt;img src=x "
                         "onerror=&quot;window.qbRan=2&quot;&gt;"),
            std::string::npos);
  const std::string links = read_all(root() + "/site/photo/3006.html");
  EXPECT_NE(links.find("<a>bad</a>"), std::string::npos);
  EXPECT_NE(links.find("&lt;iframe"), std::string::npos);
  EXPECT_NE(read_all(root() + "/site/photo/3001.html")
                .find("<svg class=\"notes\" viewBox=\"0 0 500 375\""),
            std::string::npos);
  EXPECT_NE(read_all(root() + "/site/photo/3002.html").find("<video controls"), std::string::npos);
  // The collections' tree: the album, then the sub-collection with the other.
  const std::string tree = read_all(root() + "/site/collections.html");
  const auto travels = tree.find(">Travels<");
  const auto harbour = tree.find("href=\"album/72157000000000011.html\"");
  const auto odd = tree.find(">Odd ones<");
  const auto other = tree.find("href=\"album/72157000000000012.html\"");
  EXPECT_TRUE(travels < harbour && harbour < odd && odd < other) << tree;
  EXPECT_NE(tree.find("Near <b>and</b> far"), std::string::npos);

  long long local = 0, outside = 0;
  for (const std::string& page : files_under(root(), ".html")) {
    SCOPED_TRACE(page);
    const std::string html = read_all(page);
    // Only the site's own scripts, and no element with an event handler.
    for (const Element& e : elements_in(html)) {
      for (const auto& [name, value] : e.attributes) {
        EXPECT_NE(name.rfind("on", 0), 0u) << e.name << " " << name << "=" << value;
        if (e.name == "script" && name == "src") {
          EXPECT_TRUE(value.ends_with("static/site.js") || value.ends_with("data/search.js"))
              << value;
        }
      }
      if (e.name == "script") {
        EXPECT_EQ(e.attributes.size(), 1u) << "a script of the page's own making";
      }
    }
    EXPECT_EQ(html.find("<iframe"), std::string::npos);
    for (const auto& [element, raw] : addresses_in(html)) {
      const std::string address = html_decoded(raw);
      SCOPED_TRACE(element + " " + address);
      if (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) {
        // A plain link the reader may follow, never a resource the page loads.
        EXPECT_EQ(element, "a");
        ++outside;
        continue;
      }
      ASSERT_EQ(address.find(':'), std::string::npos);
      ASSERT_NE(address.rfind("/", 0), 0u);
      std::string path = address.substr(0, address.find_first_of("#?"));
      if (path.empty()) continue;
      path = percent_decoded(path);
      EXPECT_TRUE(fs::is_regular_file(fs::path(page).parent_path() / path));
      ++local;
    }
  }
  // Not a vacuous walk: every photo page links its files, thumbnails, steps.
  EXPECT_GT(local, 18 * 5);
  EXPECT_GT(outside, 0);
}

// New photos: the pages that show them are written again, and no other;
// their thumbnails are made, and no other image again.
TEST_F(SiteTest, ReRunRewritesOnlyWhatShowsTheNewPhotos) {
  test::FakeAccount a = test::site_account(service, 16);
  back_up(a);
  const SiteResult first = build(options);
  EXPECT_EQ(first.images, 18 + 1);  // thumbnails, and 3001's display image

  const SiteResult again = build(options);
  EXPECT_TRUE(again.written.empty()) << ::testing::PrintToString(again.written);
  EXPECT_EQ(again.images, 0);

  test::add_site_photos(service, a, 10);  // 3017..3026, newest
  back_up(a);
  const SiteResult next = build(options);
  std::set<std::string> expected = {
      "index.html",        // the newest photos and the counts
      "site/stream.html",  // the months' counts
      "site/tags.html",    // the tags' counts
      "site/map.html",     // 3019, 3022 and 3025 have places
      "site/data/search.js",
      "site/photo/3016.html",  // the stream's step to the first new photo
      "site/tag/harbour.html",
      "site/tag/sea.html",
      "site/tag/set0.html",
      "site/tag/set1.html",
      "site/tag/set2.html"};
  for (int id = 3017; id <= 3026; ++id) {
    expected.insert("site/photo/" + std::to_string(id) + ".html");
    expected.insert("site/thumb/" + std::to_string(id) + ".jpg");
  }
  // Their upload months (9 days apart from 2023-05-13, 3016 on 2023-09-25,
  // 3017 on 2023-10-04): 2023-09 shows none of them.
  for (const char* month : {"2023-10", "2023-11", "2023-12"})
    expected.insert(std::string("site/stream/") + month + ".html");
  EXPECT_EQ(std::set<std::string>(next.written.begin(), next.written.end()), expected);
  EXPECT_EQ(next.images, 10);
  EXPECT_TRUE(next.removed.empty()) << ::testing::PrintToString(next.removed);
}

// The public copy: no page, index, image or linked file of a private photo,
// and no album or favourite that only private photos fill.
TEST_F(SiteTest, PublicCopyHoldsNoPrivatePhoto) {
  back_up(test::site_account(service, 16));
  build(options);  // the owner's copy beside it changes nothing below
  SiteOptions o = options;
  o.public_only = true;
  const SiteResult r = build(o);
  const std::string pub = root() + "/site-public";
  EXPECT_EQ(r.index, pub + "/index.html");
  EXPECT_EQ(r.photos, 13);  // 12 of the stream's 16, and one favourite

  const std::vector<std::string> hidden = {"3004", "3008", "3012", "3016", "9102"};
  const std::vector<std::string> hidden_text = {"Photo 3004", "Photo 3008", "Photo 3012",
                                                "Photo 3016", "Someone's secret"};
  long long looked = 0;
  for (const std::string& file : files_under(pub, "")) {
    SCOPED_TRACE(file);
    const std::string name = fs::path(file).filename().string();
    for (const std::string& id : hidden) EXPECT_EQ(name.find(id), std::string::npos);
    const std::string ext = fs::path(file).extension().string();
    if (ext == ".html" || ext == ".js" || ext == ".json") {
      const std::string text = read_all(file);
      // Every page says it holds only the public photos.
      if (ext == ".html") {
        EXPECT_NE(text.find("class=\"notice\""), std::string::npos);
      }
      // An id standing alone, not four digits of a digest or a file time.
      for (const std::string& id : hidden)
        EXPECT_FALSE(Regex("(^|[^0-9a-fA-F])" + id + "([^0-9a-fA-F]|$)").search(text)) << id;
      for (const std::string& t : hidden_text) EXPECT_EQ(text.find(t), std::string::npos) << t;
      ++looked;
    }
  }
  EXPECT_GT(looked, 13);
  // What it shows, it holds: the public photos' files are in it.
  EXPECT_TRUE(fs::is_regular_file(pub + "/files/3001_o.jpg"));
  EXPECT_TRUE(fs::is_regular_file(pub + "/files/favorites/9101_sec9101.jpg"));
  EXPECT_TRUE(fs::is_regular_file(pub + "/site/thumb/3003.jpg"));
  // The owner's copy says nothing of the kind, and still shows everything.
  EXPECT_EQ(read_all(root() + "/index.html").find("class=\"notice\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(root() + "/site/photo/3004.html"));

  // A photo made private since leaves the public copy whole: its page, its
  // thumbnail and its files.
  const std::string sidecar = root() + "/3001.json";
  std::string text = read_all(sidecar);
  const std::string was = "\"privacy\": \"public\"";
  ASSERT_NE(text.find(was), std::string::npos);
  text.replace(text.find(was), was.size(), "\"privacy\": \"private\"");
  std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << text;
  const SiteResult after = build(o);
  EXPECT_EQ(after.photos, 12);
  for (const char* gone :
       {"/site/photo/3001.html", "/site/thumb/3001.jpg", "/site/display/3001.jpg",
        "/files/3001_o.jpg", "/files/3001_sec3001.jpg"})
    EXPECT_FALSE(fs::exists(pub + gone)) << gone;
  EXPECT_EQ(read_all(pub + "/site/data/search.js").find("\"3001\""), std::string::npos);
}

}  // namespace
}  // namespace quillaby
