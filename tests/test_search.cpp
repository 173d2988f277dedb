// Search requests and answers, and whole searches run against a local fake
// photo service on the test's own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "core/errors.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/url.h"
#include "core/version.h"
#include "fake_service.h"
#include "net/http.h"
#include "recording_gui.h"
#include "search/pacing.h"
#include "search/page_loop.h"
#include "search/photo_plan.h"
#include "search/request.h"
#include "service_test.h"
#include "test_files.h"

namespace quillaby {
namespace {

using test::read_all;

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_photo;
using test::FakeFile;
using test::FakePage;
using test::FakeService;
using test::RecordingGui;

// Everything search_request writes after the filters, ending in "&page=" so that a test can append
// the page number itself. The tests compare it literally, so a change to the page size, to the
// list of extras or to their order must be made here as well.
const std::string kExtrasAndPage =
    "&per_page=500&extras=description,date_upload,date_taken,owner_name,tags,url_sq,url_t,url_s,"
    "url_q,url_m,url_n,url_z,url_c,url_l,url_o,url_h,url_k,media,url_3k,url_4k,url_5k,url_6k&page=";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------- requests

class RequestTest : public ::testing::Test {
 protected:
  // The settings are one shared object that outlives a test, so each test first loads from a path
  // with no file, which puts them back to their defaults, and then sets the two values a request
  // address needs. The load has to come first, or it would undo them.
  void SetUp() override {
    setting_from_file("/nonexistent/setting.ini", gui);
    settings().api_base = "http://api.test";
    settings().api_st = "KEY";
  }
  RecordingGui gui;
};

// Each row is compared with the whole address, not searched for a part, so a parameter that is
// misplaced, doubled or added without being asked for fails as surely as a missing one. Most rows
// move a single filter away from 0, including one value past its known range.
TEST_F(RequestTest, RequestTable) {
  struct Row {
    const char* label;
    long long sort, media, style, color, orientation, license;
    Mode mode;
    const char* query;
    long long page;
    // Everything between "&api_key=KEY" and "&per_page=500".
    const char* middle;
  };
  // Values outside a filter's range leave the parameter out, except for the sort, which falls back
  // to date-posted-desc (rows -1 and 7). Colours 1 to 15 are sent as one hexadecimal digit of the
  // value less one: 10 gives 9, 11 gives a, 15 gives e, and 16 sends nothing.
  const Row rows[] = {
      {"all zero, user", 0, 0, 0, 0, 0, 0, Mode::user, "12@N01", 1,
       "&user_id=12@N01&sort=date-posted-desc"},
      {"search", 0, 0, 0, 0, 0, 0, Mode::search, "%E7%8C%AB", 1,
       "&text=%E7%8C%AB&sort=date-posted-desc"},
      {"tag", 0, 0, 0, 0, 0, 0, Mode::tag, "cat", 7, "&tags=cat&sort=date-posted-desc"},
      {"sort 1", 1, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-asc"},
      {"sort 2", 2, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-taken-asc"},
      {"sort 3", 3, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-taken-desc"},
      {"sort 4", 4, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=interestingness-desc"},
      {"sort 5", 5, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=interestingness-asc"},
      {"sort 6", 6, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=relevance"},
      {"sort 7", 7, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc"},
      {"sort -1", -1, 0, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc"},
      {"media 1", 0, 1, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc&media=video"},
      {"media 2", 0, 2, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc&media=photo"},
      {"media 3", 0, 3, 0, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc"},
      {"style 1", 0, 0, 1, 0, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&styles=blackandwhite"},
      {"style 2", 0, 0, 2, 0, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&styles=pattern"},
      {"style 3", 0, 0, 3, 0, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&styles=minimalism"},
      {"style 4", 0, 0, 4, 0, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&styles=depthoffield"},
      {"style 5", 0, 0, 5, 0, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc"},
      {"color 1", 0, 0, 0, 1, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&color_codes=0"},
      {"color 10", 0, 0, 0, 10, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&color_codes=9"},
      {"color 11", 0, 0, 0, 11, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&color_codes=a"},
      {"color 12", 0, 0, 0, 12, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&color_codes=b"},
      {"color 15", 0, 0, 0, 15, 0, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&color_codes=e"},
      {"color 16", 0, 0, 0, 16, 0, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc"},
      {"orientation 1", 0, 0, 0, 0, 1, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&orientation=landscape"},
      {"orientation 2", 0, 0, 0, 0, 2, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&orientation=portrait"},
      {"orientation 3", 0, 0, 0, 0, 3, 0, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&orientation=square"},
      {"orientation 4", 0, 0, 0, 0, 4, 0, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc"},
      {"license 1", 0, 0, 0, 0, 0, 1, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&license=2,3,4,5,6,9"},
      {"license 2", 0, 0, 0, 0, 0, 2, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&license=4,5,6,9,10"},
      {"license 3", 0, 0, 0, 0, 0, 3, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&license=1,2,9,10"},
      {"license 4", 0, 0, 0, 0, 0, 4, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&license=4,5,9,10"},
      {"license 5", 0, 0, 0, 0, 0, 5, Mode::tag, "q", 1,
       "&tags=q&sort=date-posted-desc&license=7,9,10"},
      {"license 6", 0, 0, 0, 0, 0, 6, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc&license=8"},
      {"license 7", 0, 0, 0, 0, 0, 7, Mode::tag, "q", 1, "&tags=q&sort=date-posted-desc"},
      {"all filters, in order", 4, 1, 2, 3, 1, 6, Mode::user, "u", 2,
       "&user_id=u&sort=interestingness-desc&media=video&styles=pattern&color_codes=2"
       "&orientation=landscape&license=8"},
      {"place: no query key, fixed sort, coordinates last", 4, 2, 0, 0, 3, 3, Mode::place, "Tokyo",
       1,
       "&sort=date-posted-desc&media=photo&orientation=square&license=1,2,9,10&lat=35.68&lon=139."
       "76&min_upload_date=1075593600"},
  };
  // All six filters are assigned for every row, so nothing is left over from the row before. The
  // parts are built anew as well, because a request in place mode changes the sort held in them.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Settings& s = settings();
    s.sort = row.sort;
    s._media = row.media;
    s._style = row.style;
    s._color = row.color;
    s.orientation = row.orientation;
    s._license = row.license;
    FilterParts parts = filter_parts(s);
    // The coordinates are handed over in every row but appear in the place row alone, which shows
    // that the other modes ignore them. The place row also drops its query text, "Tokyo", and its
    // sort 4.
    EXPECT_EQ(search_request(row.query, row.mode, parts, "35.68", "139.76", row.page),
              "http://api.test/services/rest/?jsoncallback=foo&format=json"
              "&method=flickr.photos.search&api_key=KEY" +
                  std::string(row.middle) + kExtrasAndPage + std::to_string(row.page));
  }
}

// One FilterParts serves all pages of a search, and search_request changes it: the place request
// on page 2 sets the sort to date-posted-desc, and page 3 keeps that although its mode is search
// again. Passing a copy of the parts would break this.
TEST_F(RequestTest, PlaceModeSortStaysForTheRestOfTheSearch) {
  settings().sort = 4;
  FilterParts parts = filter_parts(settings());
  EXPECT_TRUE(contains(search_request("q", Mode::search, parts, "", "", 1),
                       "&text=q&sort=interestingness-desc&per_page"));
  // Empty coordinates still produce their keys, "&lat=&lon=", and the fixed first upload day
  // follows them.
  EXPECT_TRUE(contains(search_request("q", Mode::place, parts, "", "", 2),
                       "&sort=date-posted-desc&lat=&lon=&min_upload_date=1075593600&per_page"));
  EXPECT_TRUE(contains(search_request("q", Mode::search, parts, "", "", 3),
                       "&text=q&sort=date-posted-desc&per_page"));
  // A new search starts from the settings again.
  FilterParts fresh = filter_parts(settings());
  EXPECT_TRUE(contains(search_request("q", Mode::tag, fresh, "", "", 1),
                       "&tags=q&sort=interestingness-desc&per_page"));
}

// The window is an optional last argument of search_request. It is written as a minimum and a
// maximum upload time in seconds, after the filters and before the page size, and other tests here
// read it back from the address in that form.
TEST_F(RequestTest, UploadWindowStandsBeforeThePageSize) {
  FilterParts parts = filter_parts(settings());
  const UploadWindow window{1300000000, 1300086399};
  EXPECT_TRUE(contains(
      search_request("q", Mode::tag, parts, "", "", 3, window),
      "&tags=q&sort=date-posted-desc&min_upload_date=1300000000&max_upload_date=1300086399" +
          kExtrasAndPage + "3"));
  // A window replaces the first day a place request names otherwise.
  const std::string place = search_request("q", Mode::place, parts, "1", "2", 1, window);
  // In place mode the window follows the coordinates. The fixed first day must be gone altogether,
  // since otherwise the address would name min_upload_date twice with different values.
  EXPECT_TRUE(contains(
      place, "&lat=1&lon=2&min_upload_date=1300000000&max_upload_date=1300086399&per_page=500"));
  EXPECT_FALSE(contains(place, "1075593600"));
}

// search_request returns the address with the real key, which the service needs, and redact makes
// the form that may be shown. The parameters around the key have to survive, so that a logged
// address still tells which search was made.
TEST_F(RequestTest, ApiKeyIsMaskedForTheLog) {
  settings().api_st = "0123abcd";
  FilterParts parts = filter_parts(settings());
  const std::string url = search_request("q", Mode::search, parts, "", "", 1);
  const std::string shown = redact(url);
  EXPECT_FALSE(contains(shown, "0123abcd"));
  EXPECT_TRUE(contains(shown, "&api_key=****&text=q&"));
  // Without a key there is nothing to hide, and the address shows so.
  settings().api_st.clear();
  // An empty key is not turned into asterisks: redact returns the address unchanged, so a log
  // shows that the key was missing and not merely hidden.
  const std::string keyless = search_request("q", Mode::search, parts, "", "", 1);
  EXPECT_TRUE(contains(keyless, "&api_key=&text=q&"));
  EXPECT_EQ(redact(keyless), keyless);
}

// An answer may come wrapped in a foo(...) call, with or without a line break after it, or as bare
// JSON, and all of these must parse alike. The total may be a number or text made of digits.
TEST(AnswerTest, UnwrapAndParse) {
  struct Row {
    const char* label;
    std::string body;
    long long total;
    std::string first_title;
  };
  // The title that itself holds "foo(" and ")" makes sure that unwrapping takes off the outer call
  // alone. A plain search and replace would damage the photo's title.
  const Row rows[] = {
      {"wrapped", R"j(foo({"photos":{"total":2,"photo":[{"title":"a"}]},"stat":"ok"}))j", 2, "a"},
      {"wrapped, final line break",
       "foo({\"photos\":{\"total\":3,\"photo\":[{\"title\":\"b\"}]}})\n", 3, "b"},
      {"wrapped, final CR LF", "foo({\"photos\":{\"total\":3,\"photo\":[{\"title\":\"b\"}]}})\r\n",
       3, "b"},
      {"title holding foo( and )",
       R"j(foo({"photos":{"total":1,"photo":[{"title":"foo(bar) and foo("}]}}))j", 1,
       "foo(bar) and foo("},
      {"total as text", R"j(foo({"photos":{"total":"1234","photo":[{"title":"c"}]}}))j", 1234, "c"},
      {"bare JSON", R"j({"photos":{"total":5,"photo":[{"title":"d"}]}})j", 5, "d"},
  };
  // The total is read from its own member and not counted from the array: the first row says 2
  // while one photo is listed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const json answer = parse_answer(row.body);
    EXPECT_EQ(answer_total(answer), row.total);
    ASSERT_EQ(answer_photos(answer).size(), 1u);
    EXPECT_EQ(answer_photos(answer)[0]["title"], row.first_title);
  }
  // One layer is taken off, not as many as there are.
  EXPECT_EQ(unwrap_jsonp("foo(foo(1))"), "foo(1)");
  // The opening "foo(" goes in any case, but a closing parenthesis goes only when it ends the
  // text. Here an x follows it, so it stays and the rest is no longer valid JSON.
  EXPECT_EQ(unwrap_jsonp("foo({})x"), "{})x");
}

// Each body must end in a ParseError whose text holds the listed parts. Whether parse_answer or
// answer_total throws is left open, since both stand in the same try block.
TEST(AnswerTest, UnreadableAnswersFail) {
  struct Row {
    const char* label;
    std::string body;
    std::vector<std::string> message_parts;
  };
  // The j in the raw string delimiters is needed in the first row: the message ends in a
  // parenthesis followed by a quote, which would close a plain raw string early.
  const Row rows[] = {
      {"stat fail",
       R"j(foo({"stat":"fail","code":100,"message":"Invalid API Key (Key has invalid format)"}))j",
       {"100", "Invalid API Key (Key has invalid format)"}},
      {"no photos member", R"j(foo({"stat":"ok"}))j", {"photos"}},
      {"not JSON", "<html>busy</html>", {"not JSON"}},
      {"empty body", "", {"not JSON"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    try {
      const json answer = parse_answer(row.body);
      (void)answer_total(answer);
      // Reached when neither call throws. Any exception other than ParseError leaves the test
      // body, and the framework counts that as a failure too.
      ADD_FAILURE() << "no ParseError";
    } catch (const ParseError& e) {
      for (const auto& part : row.message_parts) EXPECT_TRUE(contains(e.what(), part)) << e.what();
    }
  }
  // Here "photo" is an object instead of an array. The total can still be read, so the two readers
  // fail independently of each other.
  const json no_array = parse_answer(R"j({"photos":{"total":1,"photo":{}}})j");
  EXPECT_EQ(answer_total(no_array), 1);
  EXPECT_THROW(answer_photos(no_array), ParseError);
  // A total given as text must be a number to its last character. "12a" is refused, not read as
  // 12.
  EXPECT_THROW(answer_total(parse_answer(R"j({"photos":{"total":"12a","photo":[]}})j")),
               ParseError);
}

// Whatever part of an answer a message quotes, a secret it echoes is masked.
TEST(AnswerTest, QuotedAnswersShowNoSecret) {
  // The last value is not followed by another "&" but by whatever the body puts there, "</html>"
  // in one row and a quote in the others, so the masking also has to cope with a secret at the end
  // of a query.
  const std::string echo = "?api_key=KEY1&oauth_token=TOK1&oauth_signature=SIG1%3D";
  struct Row {
    const char* label;
    std::function<std::string()> message;
  };
  // Returns the error's text, or "no ParseError" if the body is accepted. That text holds no
  // masked query, so an accepted body fails the check in the loop instead of passing unnoticed.
  const auto parse_error = [](const std::string& body) {
    try {
      (void)answer_total(parse_answer(body));
    } catch (const ParseError& e) {
      return std::string(e.what());
    }
    return std::string("no ParseError");
  };
  const Row rows[] = {
      {"not JSON", [&] { return parse_error("<html>GET /services/rest/" + echo + "</html>"); }},
      {"stat:fail message",
       [&] { return parse_error(R"({"stat":"fail","code":99,"message":")" + echo + R"("})"); }},
      {"unreadable total",
       [&] { return parse_error(R"({"photos":{"total":")" + echo + R"(","photo":[]}})"); }},
      {"service busy",
       [&] {
         // This path makes its message without an exception. The fallback text "not busy" serves
         // the same end as "no ParseError" above: it lacks the masked query, so the row fails if
         // the answer is not taken as busy.
         return service_busy_message(R"({"stat":"fail","code":105,"message":")" + echo + R"("})")
             .value_or("not busy");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string message = row.message();
    // The masked query has to be present, not just the secrets absent. Without this check a
    // message that quoted nothing of the answer would pass.
    EXPECT_TRUE(contains(message, "?api_key=****&oauth_token=****&oauth_signature=****"))
        << message;
    for (const char* secret : {"KEY1", "TOK1", "SIG1"})
      EXPECT_FALSE(contains(message, secret)) << message;
  }
}

// mended_json_text returns nothing when the text can be read as it stands, and otherwise a
// repaired copy. The rows with no second text therefore also guard against changing good answers,
// such as UTF-8 characters or a complete surrogate pair.
TEST(AnswerTest, MendedTextReplacesOnlyWhatCannotBeRead) {
  struct Row {
    std::string text;
    std::optional<std::string> mended;  // nothing: read as it is
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Row> rows = {
      {R"({"title":"plain"})", std::nullopt},
      {"{\"title\":\"\xE7\x8C\xAB\"}", std::nullopt},
      {R"({"title":"\ud83d\ude00 a pair"})", std::nullopt},
      {R"({"title":"a\\ud800"})", std::nullopt},  // an escaped backslash, then text
      {R"({"title":"\u00e9 no surrogate"})", std::nullopt},
      {R"({"title":"cut \ud83d"})", R"({"title":"cut \ufffd"})"},
      {R"({"title":"\uDC00 low"})", R"({"title":"\ufffd low"})"},
      {"{\"title\":\"a\xFF b\"}", "{\"title\":\"a" + r + " b\"}"},
      {"{\"title\":\"\xFF \\ud800\"}", "{\"title\":\"" + r + " \\ufffd\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(mended_json_text(row.text), row.mended);
  }
}

// The same member may arrive as a number or as text, and both must give the same string, because
// it goes into addresses and file names. The id 51234567890 does not fit in 32 bits, so a narrower
// integer would spoil it. An object or a null is an error.
TEST(AnswerTest, MembersAsTextOrNumber) {
  EXPECT_EQ(member_text(json(5), "farm"), "5");
  EXPECT_EQ(member_text(json("5"), "farm"), "5");
  EXPECT_EQ(member_text(json(51234567890LL), "id"), "51234567890");
  EXPECT_THROW(member_text(json::object(), "title"), ParseError);
  EXPECT_THROW(member_text(json(), "title"), ParseError);
}

// "{farm}" in the base is a placeholder filled with the first argument. The server, the id and the
// secret follow in the path, which is why 5123 and ab12 are joined by an underscore in the file
// name.
TEST_F(RequestTest, ImageAndVideoAddresses) {
  settings().static_base = "http://static.test/farm{farm}";
  settings().web_base = "http://web.test";
  EXPECT_EQ(standard_image_address("66", "65535", "5123", "ab12"),
            "http://static.test/farm66/65535/5123_ab12.jpg");
  EXPECT_EQ(video_address("5123"), "http://web.test/video_download.gne?id=5123");
}

// --------------------------------------------------------------- page loop

// A search on the test thread against the shared fake service. Files go to a
// fresh folder per test.
class PageLoopTest : public test::ServiceTest {
 protected:
  // The key has a value that stands out, so tests can look for it in log lines, error texts and
  // request targets.
  void SetUp() override {
    ServiceTest::SetUp();
    settings().api_st = "SECRETKEY";
    // These tests read the order in which the service is asked, which is
    // photo order only one transfer at a time; several in flight: test_ahead.
    settings().connections = 1;
    gui.set_mode(Mode::search);
  }

  // Runs a whole search and returns when it is over, so a test sets up pages and files before this
  // call and reads the service's and the window's records after it. The second argument, "cat", is
  // the name that becomes the sub-folder when make_folder is set.
  void run(const std::string& text = "cat") { flicker_main_loop(text, "cat", gui); }

  // A row of a table starts afresh: nothing served, nothing logged.
  void fresh_search(long long start_page, long long end_page) {
    // Of the settings only the page range is set here; a row that needs another sort or an emptied
    // folder sees to that itself. An end_page of 0 sets no last page.
    service.reset();
    gui.clear();
    settings().start_page = start_page;
    settings().end_page = end_page;
  }

  // n photos with ids first, first + 1, ... and no size members.
  static std::vector<json> plain_photos(int n, int first = 1) {
    // The loop handles a photo once by its id, so pages of one search need different values of
    // `first`: plain_photos(20) and plain_photos(20, 21) give the ids 1 to 20 and 21 to 40.
    std::vector<json> out;
    for (int k = 0; k < n; ++k) out.push_back(fake_photo(std::to_string(first + k)));
    return out;
  }
};

// A search goes on page by page until the photos counted reach the total, a page lists fewer than
// 20 photos, or end_page is done. The service is given more pages than should be asked for in most
// rows, so going one page too far shows in the list of requests.
TEST_F(PageLoopTest, EndConditionsAndPageRange) {
  struct Row {
    const char* label;
    long long start_page, end_page;
    std::vector<std::pair<long long, FakePage>> pages;
    std::vector<long long> requested;
  };
  // The total is taken as json so that a row can give it as text, "40", as well as a number.
  const auto page = [](json total, int photos, int first = 1) {
    return FakePage{std::move(total), plain_photos(photos, first)};
  };
  // With 20 photos a page and a total of 60, the count reaches 60 after page 3 and page 4 is not
  // asked for. An end_page of 2 with a start_page of 3 still fetches page 3, because the range is
  // checked after a page and not before the first.
  const std::vector<Row> rows = {
      {"empty page ends", 1, 0, {{1, page(100, 20)}, {2, page(100, 0)}}, {1, 2}},
      {"total reached", 1, 0, {{1, page(20, 20)}, {2, page(20, 20)}}, {1}},
      {"total below count", 1, 0, {{1, page(3, 20)}}, {1}},
      {"full pages go on until the total",
       1,
       0,
       {{1, page(60, 20)}, {2, page(60, 20)}, {3, page(60, 20)}, {4, page(60, 20)}},
       {1, 2, 3}},
      {"19 photos end", 1, 0, {{1, page(100, 20)}, {2, page(100, 19)}, {3, page(100, 20)}}, {1, 2}},
      {"total as text",
       1,
       0,
       {{1, page("40", 20)}, {2, page("40", 20)}, {3, page("40", 20)}},
       {1, 2}},
      {"end_page 2", 1, 2, {{1, page(1000, 20)}, {2, page(1000, 20)}, {3, page(1000, 20)}}, {1, 2}},
      {"start_page 3", 3, 0, {{3, page(1000, 20)}, {4, page(1000, 5)}}, {3, 4}},
      {"start_page 3, end_page 3", 3, 3, {{3, page(1000, 20)}, {4, page(1000, 20)}}, {3}},
      {"end_page before start_page", 3, 2, {{3, page(1000, 20)}, {4, page(1000, 20)}}, {3}},
      {"start_page 0 counts as page 0 done",
       0,
       0,
       {{0, page(1000, 20)}, {1, page(1000, 3)}},
       {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_search(row.start_page, row.end_page);
    // Every page lists photos of its own: a page of photos listed before
    // is an end of its own.
    for (const auto& [n, p] : row.pages)
      service.set_page(
          n, page(p.total, static_cast<int>(p.photos.size()), static_cast<int>(n) * 1000 + 1));
    run();
    EXPECT_EQ(service.pages_requested(), row.requested);
    EXPECT_EQ(gui.error_reports(), 0);
  }
}

TEST_F(PageLoopTest, LogOfAPageAndCountAcrossPages) {
  // Starting at page 3 does not count the two pages passed over: the number already handled begins
  // at 0. With a total of 45, pages of 20, 20 and 5 then reach it exactly on page 5.
  settings().start_page = 3;
  service.set_page(3, {45, plain_photos(20)});
  service.set_page(4, {45, plain_photos(20, 21)});
  service.set_page(5, {45, plain_photos(5, 41)});
  run("%E7%8C%AB");
  const auto log = gui.lines();
  // Stops the test here if the log is short, since the checks below index its first five lines.
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "3ページ目");
  EXPECT_EQ(log[1], service.base() +
                        "/services/rest/?jsoncallback=foo&format=json&method=flickr.photos.search"
                        "&api_key=****&text=%E7%8C%AB&sort=date-posted-desc" +
                        kExtrasAndPage + "3を取得します。");
  EXPECT_EQ(log[2], "画像総数45");
  EXPECT_EQ(log[3], "取得済み画像数0");
  EXPECT_EQ(log[4], "取得画像数20");
  EXPECT_TRUE(gui.has_line("取得済み画像数20"));
  EXPECT_TRUE(gui.has_line("取得済み画像数40"));
  EXPECT_TRUE(gui.has_line("取得画像数5"));
  // Messages with select 3 carry the page number for a field of the window. They are collected
  // apart from the log lines and must come once for each page.
  std::vector<std::string> page_field;
  for (const auto& m : gui.messages())
    if (m.select == 3) page_field.push_back(m.text);
  EXPECT_EQ(page_field, (std::vector<std::string>{"3", "4", "5"}));
  // The key is hidden from the log only; the service got it, and was asked
  // for a compressed answer by a client that names the program's version.
  for (const auto& r : service.received()) {
    // The target as the service received it, with the real key. This is the counterpart of the
    // masked address in the log: masking the address before sending it would fail here.
    EXPECT_TRUE(contains(r.target, "&api_key=SECRETKEY&text=%E7%8C%AB&"));
    EXPECT_FALSE(r.accept_encoding.empty());
    EXPECT_EQ(r.user_agent, std::string("Quillaby/") + kVersion);
  }
  for (const auto& line : log) EXPECT_FALSE(contains(line, "SECRETKEY"));
}

// Pages of 20, 20 and 5 photos make a total of 45, so the last report must be full with count and
// total equal, on page 3.
TEST_F(PageLoopTest, ProgressFromStartToFinish) {
  service.set_page(1, {45, plain_photos(20)});
  service.set_page(2, {45, plain_photos(20, 21)});
  service.set_page(3, {45, plain_photos(5, 41)});
  run();
  const auto reports = gui.progress_reports();
  ASSERT_GE(reports.size(), 3u);
  // Reset at the start: nothing handled, the total not known yet.
  EXPECT_EQ(reports.front(), (Progress{Progress::Phase::started, 0, 0, 0, "cat"}));
  // Every photo moves it, and the totals and pages arrive as they are read.
  std::vector<long long> counts;
  // Several reports may carry the same count, for instance when a new page or total is read.
  // Neighbours with equal counts are therefore folded into one before the comparison, which leaves
  // the steps from 0 to 45.
  for (const auto& r : reports) {
    EXPECT_EQ(r.name, "cat");
    if (r.phase == Progress::Phase::running && (counts.empty() || counts.back() != r.count))
      counts.push_back(r.count);
  }
  std::vector<long long> expected;
  for (long long n = 0; n <= 45; ++n) expected.push_back(n);
  EXPECT_EQ(counts, expected);
  // This report belongs to the moment after page 2 was read and before its first photo was
  // handled: the page has moved on to 2 while the count is still 20.
  EXPECT_NE(std::find(reports.begin(), reports.end(),
                      Progress{Progress::Phase::running, 20, 45, 2, "cat"}),
            reports.end());
  // Left full at its end.
  EXPECT_EQ(reports.back(), (Progress{Progress::Phase::finished, 45, 45, 3, "cat"}));
}

// The count alone would stand still while a large file arrives, so the reports also carry `part`,
// the share of the present photo that has come in.
TEST_F(PageLoopTest, ProgressMovesDuringALongTransfer) {
  // One photo of two whose original arrives in ten slow pieces.
  settings()._o = 1;
  test::FakeFile slow;
  slow.size = 10 * 65536;
  // Ten pieces with 150 ms each make a transfer of about a second and a half, long enough for
  // several reports without relying on exact timing. Three are asked for below.
  slow.piece_delay = std::chrono::milliseconds(150);
  service.add_file("/img/1_o.jpg", slow);
  service.set_page(
      1, {2, {fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}), fake_photo("2")}});
  run();
  ASSERT_TRUE(std::filesystem::exists(path_of("1_o.jpg")));
  // Reports with a count of 0 are those made before the first photo was done, so the parts
  // gathered here all belong to the slow file.
  std::vector<double> parts;
  for (const auto& r : gui.progress_reports())
    if (r.phase == Progress::Phase::running && r.count == 0 && r.part > 0) parts.push_back(r.part);
  // Several steps while it streams, each further than the one before.
  EXPECT_GE(parts.size(), 3u);
  // With less_equal as the order, is_sorted also rejects two equal neighbours, so each report has
  // to be strictly further than the last and not merely no smaller.
  EXPECT_TRUE(std::is_sorted(parts.begin(), parts.end(), std::less_equal<double>()));
  for (double part : parts) EXPECT_LE(part, 1.0);
  const Progress last = gui.progress_reports().back();
  EXPECT_EQ(last.phase, Progress::Phase::finished);
  // The part goes back to 0 at the end. A value left over would add a share of a photo to a gauge
  // that is already full.
  EXPECT_EQ(last.part, 0.0);
}

// The fraction is the count plus the part, divided by the total: 1 handled and half of the next
// out of 4 gives 1.5 / 4 = 0.375. The part is held to at most 1, so 7.0 gives 2 / 4 = 0.5. An
// unknown total gives 0, a finished search gives 1 whatever its count, and a stopped one gives 0.
TEST(ProgressFraction, HandledAndArrivedOfTheTotal) {
  using Phase = Progress::Phase;
  struct Row {
    Progress p;
    double fraction;
  } rows[] = {
      {{Phase::started, 0, 0, 0, "", 0.0}, 0.0},
      {{Phase::running, 0, 0, 1, "", 0.5}, 0.0},  // total not known
      {{Phase::running, 1, 4, 1, "", 0.0}, 0.25},
      {{Phase::running, 1, 4, 1, "", 0.5}, 0.375},
      {{Phase::running, 4, 4, 1, "", 0.9}, 1.0},  // never past full
      {{Phase::running, 9, 4, 1, "", 0.0}, 1.0},  // more handled than the total said
      {{Phase::running, 1, 4, 1, "", 7.0}, 0.5},  // part clamped
      {{Phase::finished, 2, 4, 1, "", 0.0}, 1.0},
      {{Phase::stopped, 2, 4, 1, "", 0.5}, 0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.p.count) + "/" + std::to_string(row.p.total) + " part " +
                 std::to_string(row.p.part));
    EXPECT_DOUBLE_EQ(progress_fraction(row.p), row.fraction);
  }
}

TEST_F(PageLoopTest, UnreadableAnswerEndsTheSearchWithItsReason) {
  service.set_page_body(1, R"j(foo({"stat":"fail","code":100,"message":"Invalid API Key"}))j");
  // A full second page is ready, so the single request expected below shows that the refusal ended
  // the search and not a lack of photos.
  service.set_page(2, {100, plain_photos(20)});
  run();
  EXPECT_EQ(service.pages_requested(), std::vector<long long>{1});
  EXPECT_TRUE(gui.has_line("画像総数0"));
  EXPECT_TRUE(gui.has_line("取得画像数0"));
  // Reading the total and reading the array fail alike, with the service's
  // word: it is told once, and the request ends on the refused key.
  ASSERT_EQ(gui.error_reports(), 1);
  for (const auto& text : gui.error_texts()) {
    EXPECT_TRUE(contains(text, "100")) << text;
    EXPECT_TRUE(contains(text, "Invalid API Key")) << text;
  }
  const auto outcomes = gui.events<RequestOutcome>();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, RequestOutcome::Kind::key_refused);
}

TEST_F(PageLoopTest, FailedFetchIsReportedAndEndsTheSearch) {
  // Port 1 on the local machine, where normally nothing listens, so the connection fails at once
  // and the test needs no waiting time.
  settings().api_base = "http://127.0.0.1:1";
  run();
  EXPECT_TRUE(gui.has_line("画像総数0"));
  // The fetch's error is the last: no parse of an answer that never came
  // follows it, and the request ends as the service out of reach.
  ASSERT_EQ(gui.error_reports(), 1);
  // The error names the address that failed, which must be the masked one. The same holds for the
  // outcome's detail below.
  EXPECT_TRUE(contains(gui.error_texts()[0], "http://127.0.0.1:1/services/rest/"));
  EXPECT_FALSE(contains(gui.error_texts()[0], "SECRETKEY"));
  const auto outcomes = gui.events<RequestOutcome>();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, RequestOutcome::Kind::unreachable);
  EXPECT_FALSE(outcomes[0].detail.empty());
  EXPECT_FALSE(contains(outcomes[0].detail, "SECRETKEY"));
}

// The service refusing for its rate limit after the retries ends the
// request on the hourly limit, until the time its answer names or else an
// hour on.
TEST_F(PageLoopTest, RateLimitAfterTheRetriesEndsOnTheHourlyLimit) {
  struct Row {
    std::string retry_after;  // "" for none
    std::chrono::seconds wait;
  };
  // The empty text stands for an answer without a Retry-After header, for which the wait is taken
  // as one hour.
  const Row rows[] = {{"120", std::chrono::seconds(120)}, {"", std::chrono::hours(1)}};
  // No retry: one would wait for the Retry-After asked.
  settings().retries = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("Retry-After " + row.retry_after);
    service.reset();
    gui.clear();
    FakeFile busy;
    busy.status = 429;
    busy.body = "Too Many Requests";
    busy.content_type = "text/plain";
    if (!row.retry_after.empty()) busy.headers = {{"Retry-After", row.retry_after}};
    service.set_page_file(1, busy);
    // The outcome's time is worked out from the clock somewhere inside run(), so it cannot be
    // known exactly. Times taken before and after bound it: with Retry-After 120 it lies between
    // before + 120 s and after + 120 s.
    const auto before = std::chrono::system_clock::now();
    run();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(gui.error_reports(), 1);
    const auto outcomes = gui.events<RequestOutcome>();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, RequestOutcome::Kind::hourly_limit);
    EXPECT_GE(outcomes[0].until, before + row.wait);
    EXPECT_LE(outcomes[0].until, after + row.wait);
  }
}

TEST_F(PageLoopTest, ModeIsReadForEveryPage) {
  service.set_page(1, {100, plain_photos(20)});
  service.set_page(2, {100, plain_photos(3)});
  // The mode changes while page 1 is being answered, when its address has already been built. The
  // change can therefore show from page 2 on, which must use the tags key in place of the text
  // key.
  service.on_search([this](long long page) {
    if (page == 1) gui.set_mode(Mode::tag);
  });
  run("dog");
  const auto searches = service.search_targets();
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_TRUE(contains(searches[0], "&text=dog&"));
  EXPECT_TRUE(contains(searches[1], "&tags=dog&"));
  EXPECT_FALSE(contains(searches[1], "&text="));
}

TEST_F(PageLoopTest, PlaceModeKeepsItsSortAfterASwitch) {
  // Sort 5 would be interestingness-asc in a plain search. It must appear in neither request:
  // place mode puts its own sort in the parts, and the switch to search mode on page 2 does not
  // bring the setting back.
  settings().sort = 5;
  settings().yahoo_api_key = "APPID";
  settings().geocoder_base = service.base();  // answers 404: no position
  gui.set_mode(Mode::place);
  service.set_page(1, {100, plain_photos(20)});
  service.set_page(2, {100, plain_photos(3)});
  service.on_search([this](long long page) {
    if (page == 1) gui.set_mode(Mode::search);
  });
  run("Kyoto");
  const auto searches = service.search_targets();
  ASSERT_EQ(searches.size(), 2u);
  // The position is not looked up yet, so it is empty.
  EXPECT_TRUE(contains(searches[0],
                       "&sort=date-posted-desc&lat=&lon=&min_upload_date=1075593600&per_page=500"));
  for (const char* key : {"&text=", "&tags=", "&user_id="})
    EXPECT_FALSE(contains(searches[0], key));
  EXPECT_TRUE(contains(searches[1], "&text=Kyoto&sort=date-posted-desc&per_page=500"));
}

// The service repeats its last reachable page for higher page numbers, and the total alone would
// keep the loop going. A page made up of photos met before therefore ends the search, with a line
// saying so.
TEST_F(PageLoopTest, RepeatedPagesEndAPlainSearch) {
  // 5,000 results, of which the service reaches 4,000 (pages 1 to 8); page
  // 9 and later repeat page 8 while the total still says 5,000.
  struct Row {
    const char* label;
    long long start_page, end_page;
    std::vector<long long> requested;
  };
  // At 500 photos a page, page 8 ends at photo 4,000 and page 9 is the first repeat. An end_page
  // of 8 stops before it, so that row expects no message. Every row sets a start or an end page,
  // which keeps the search from being cut into upload windows.
  const Row rows[] = {
      {"start_page 2", 2, 0, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"end_page 20", 1, 20, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"end_page 8", 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_search(row.start_page, row.end_page);
    service.set_collection(test::spread_photos(5000, 1300000000, 1400000000));
    run();
    EXPECT_EQ(service.pages_requested(), row.requested);
    const auto lines = gui.lines();
    // Page 9 can be the last one requested only if the search ran into the repeat.
    const bool repeated = row.requested.back() == 9;
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "同じ写真の繰り返しなので、この検索を終わります。"),
        repeated ? 1 : 0);
    if (repeated) {
      EXPECT_EQ(lines.back(), "同じ写真の繰り返しなので、この検索を終わります。");
    }
    // The repeated page adds nothing to the count. From start_page 2 there are 8 requests, 7 of
    // them with new photos, so the progress ends at 3,500.
    const long long pages_with_news = row.requested.size() - (repeated ? 1 : 0);
    EXPECT_EQ(gui.progress_reports().back().count, 500 * pages_with_news);
    EXPECT_EQ(gui.error_reports(), 0);
  }
}

TEST_F(PageLoopTest, APhotoListedAgainIsHandledOnce) {
  settings()._o = 1;
  std::vector<json> photos;
  for (int id = 1; id <= 50; ++id) {
    const std::string target = "/img/" + std::to_string(id) + "_o.jpg";
    photos.push_back(fake_photo(std::to_string(id), {{"url_o", service.url(target)}}));
    service.add_image(target, 5000);
  }
  // Pages overlap by half, and one photo stands twice on a page.
  std::vector<json> page2(photos.begin() + 10, photos.begin() + 30);
  // Page 2 lists the ids 11 to 30 and then 13 once more. Ten of its photos are new, so it is not
  // taken for a repeated page. Page 3 brings another ten new ones, and page 4 ends the search with
  // its 10 photos, fewer than 20.
  page2.push_back(photos[12]);
  service.set_page(1, {100, std::vector<json>(photos.begin(), photos.begin() + 20)});
  service.set_page(2, {100, page2});
  service.set_page(3, {100, std::vector<json>(photos.begin() + 20, photos.begin() + 40)});
  service.set_page(4, {100, std::vector<json>(photos.begin() + 40, photos.end())});
  run();
  EXPECT_EQ(service.pages_requested(), (std::vector<long long>{1, 2, 3, 4}));
  auto fetched = service.file_targets();
  EXPECT_EQ(fetched.size(), 50u);
  std::sort(fetched.begin(), fetched.end());
  // After sorting, std::unique returns the end iterator exactly when no two neighbours are equal,
  // so no file was fetched twice.
  EXPECT_EQ(std::unique(fetched.begin(), fetched.end()), fetched.end());
  EXPECT_EQ(gui.progress_reports().back().count, 50);
  // Nothing is logged for a photo met again: a saved file's line comes once.
  const auto lines = gui.lines();
  // Photo 13 is listed three times and photo 1 once. Comparing their numbers of log lines avoids
  // fixing how many lines a saved file takes.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return contains(l, "/img/13_o.jpg"); }),
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return contains(l, "/img/1_o.jpg"); }));
  EXPECT_EQ(gui.error_reports(), 0);
}

TEST_F(PageLoopTest, SizeOrderAndZzRemoval) {
  struct Row {
    const char* label;
    // Pointers to members of Settings, so a row can name the flags it switches on and the loop can
    // set them with `settings().*flag`.
    std::vector<long long Settings::*> flags;
    std::vector<std::string> fetched;
  };
  // The order of fetching is fixed and does not follow the order of the flags: the second row
  // lists k, sq, z and expects z, sq, k. The _b flag fetches the size offered as url_l. The
  // offered url_m is fetched in no row, since no flag set here stands for it.
  const std::vector<Row> rows = {
      {"every flag",
       {&Settings::_z, &Settings::_c, &Settings::_o, &Settings::_b, &Settings::_t, &Settings::_n,
        &Settings::_q, &Settings::_sq, &Settings::_h, &Settings::_k, &Settings::_normal},
       {"/img/1_z.jpg", "/img/1_c.jpg", "/img/1_o.jpg", "/img/1_l.jpg", "/img/1_t.jpg",
        "/img/1_n.jpg", "/img/1_q.jpg", "/img/1_sq.jpg", "/img/1_h.jpg", "/img/1_k.jpg",
        "/farm1/srv/1_sec1.jpg"}},
      {"some flags",
       {&Settings::_k, &Settings::_sq, &Settings::_z},
       {"/img/1_z.jpg", "/img/1_sq.jpg", "/img/1_k.jpg"}},
      {"standard image only", {&Settings::_normal}, {"/farm1/srv/1_sec1.jpg"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    service.reset();
    // The folder is emptied because the rows save files of the same names, and a file that is
    // already there is skipped instead of fetched.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Loading clears the flags of the row before. It also puts back the other settings, so the
    // folder, the wait, the key and the connections are given again after it.
    setting_from_file("/nonexistent/setting.ini", gui);
    settings().local_folder = dir;
    settings().page_wait = 0.0;
    settings().api_st = "KEY";
    settings().connections = 1;
    service.use_as_service();
    for (auto flag : row.flags) settings().*flag = 1;

    json members;
    for (const char* size : {"sq", "t", "q", "m", "n", "c", "l", "o", "h", "k"}) {
      const std::string target = std::string("/img/1_") + size + ".jpg";
      members[std::string("url_") + size] = service.url(target);
      service.add_image(target, 5000);
    }
    // The address offered for size z carries "?zz=1", while the file is registered without it. The
    // fetch succeeds, and the expected target matches, because the loop drops that ending.
    members["url_z"] = service.url("/img/1_z.jpg?zz=1");
    service.add_image("/img/1_z.jpg", 5000);
    service.add_image("/farm1/srv/1_sec1.jpg", 5000);
    service.set_page(1, {1, {fake_photo("1", members)}});
    run();

    const auto& expected = row.fetched;
    EXPECT_EQ(service.file_targets(), expected);
    for (const auto& target : expected) {
      const std::string name = target.substr(target.rfind('/') + 1);
      // Comparing the content, which depends on the target, shows that each file holds its own
      // image and not that of another size.
      EXPECT_EQ(read_all(path_of(name)), FakeService::image_bytes(target, 5000)) << name;
    }
    EXPECT_EQ(gui.error_reports(), 0);
  }
}

// A photo's plan, one word a step: a file by its label, "|" where Stop is
// looked at, "!" a failure, "~" a line (none of the sizes asked for is
// offered), "." the photo's end. The stop points stand where
// they stand whether or not their sizes are asked for, so a run stopped
// mid-photo ends at the same place whatever the settings.
TEST(PhotoPlan, SaveOrderAndStopPoints) {
  // Turns a plan into the short notation described above, with one space between the words. A file
  // step holds an index into plan.files, from which its label is taken.
  const auto steps = [](const PagePlan& plan) {
    std::string out;
    for (const PagePlan::Step& step : plan.steps) {
      if (!out.empty()) out += ' ';
      switch (step.kind) {
        case PagePlan::Step::Kind::file:
          out += plan.files[step.file].label;
          break;
        case PagePlan::Step::Kind::failure:
          out += '!';
          break;
        case PagePlan::Step::Kind::stop_check:
          out += '|';
          break;
        case PagePlan::Step::Kind::photo_done:
          out += '.';
          break;
        case PagePlan::Step::Kind::line:
          out += '~';
          break;
      }
    }
    return out;
  };
  const std::vector<long long Settings::*> every_flag = {
      &Settings::_z,  &Settings::_c,  &Settings::_o,  &Settings::_b,
      &Settings::_t,  &Settings::_s,  &Settings::_n,  &Settings::_q,
      &Settings::_sq, &Settings::_h,  &Settings::_k,  &Settings::_3k,
      &Settings::_4k, &Settings::_5k, &Settings::_6k, &Settings::_normal};
  json photo = {{"id", "7"}, {"farm", "1"}, {"server", "srv"}, {"secret", "sec"}};
  // Every size gets the "?zz=1" ending, not just z, so the check at the end can show that the
  // other addresses are left as they were offered.
  for (const char* size :
       {"sq", "t", "s", "q", "m", "n", "z", "c", "l", "o", "h", "k", "3k", "4k", "5k", "6k"})
    photo[std::string("url_") + size] = std::string("https://x/7_") + size + ".jpg?zz=1";
  struct Row {
    const char* name;
    bool every_size;
    long long max_size;
    std::string steps;
  } rows[] = {
      {"every size", true, 0, "| z | c | o | l t s n q sq | h | k 3k 4k 5k 6k m ."},
      {"no size", false, 0, "| | | | | | ~ ."},
      {"the largest only", true, 1, "| o ."},
  };
  RecordingGui gui;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first row switches every flag on, so without this reload the "no size" row would plan
    // files.
    setting_from_file("/nonexistent/setting.ini", gui);
    if (row.every_size)
      for (auto flag : every_flag) settings().*flag = 1;
    settings().max_size = row.max_size;
    // These carry values from one photo to the next within a page. Fresh ones for each row keep
    // the rows independent.
    PageValues values;
    std::optional<std::string> img_url;
    PagePlan plan;
    plan_photo(photo, values, img_url, "", plan);
    EXPECT_EQ(steps(plan), row.steps);
    // Only url_z's address loses its "?zz=1".
    for (const FileToSave& f : plan.files) {
      // The standard image's address is put together from farm, server, id and secret, not taken
      // from a url_ member, so it has no "?zz=1" to keep.
      if (f.label == "m") continue;
      // Compares two truths: the ending is missing exactly when the label is z. This fails both if
      // z keeps it and if another size loses it.
      EXPECT_EQ(f.url.find("?zz=1") == std::string::npos, f.label == "z") << f.label;
    }
  }
}

TEST_F(PageLoopTest, MaxSizeTakesTheLargestOffered) {
  Settings& s = settings();
  // With max_size on, one file at most is saved for a photo. All the size flags are on as well, to
  // show that they then have no say.
  s.max_size = 1;
  for (auto flag :
       {&Settings::_z, &Settings::_c, &Settings::_o, &Settings::_b, &Settings::_t, &Settings::_n,
        &Settings::_q, &Settings::_sq, &Settings::_h, &Settings::_k, &Settings::_normal})
    s.*flag = 1;
  struct Offer {
    const char* id;
    std::vector<const char*> sizes;
    const char* taken;  // "" for none
  };
  // Read down the list, the offers give the order of choice: o, k, h, l, c, z, m. The small sizes
  // sq, t, q and n are not taken even when nothing else is offered, so photo 8 saves nothing.
  const Offer offers[] = {
      {"1", {"k", "h", "z"}, "k"}, {"2", {"o", "k", "h", "l", "c", "z", "m"}, "o"},
      {"3", {"h", "l", "m"}, "h"}, {"4", {"l", "c"}, "l"},
      {"5", {"c", "z"}, "c"},      {"6", {"z", "m", "sq", "t", "q", "n"}, "z"},
      {"7", {"m", "sq"}, "m"},     {"8", {"sq", "t", "q", "n"}, ""},
  };
  std::vector<json> photos;
  std::vector<std::string> expected;
  for (const Offer& o : offers) {
    json members;
    for (const char* size : o.sizes) {
      const std::string target = std::string("/img/") + o.id + "_" + size + ".jpg";
      members[std::string("url_") + size] =
          service.url(target) + (std::string(size) == "z" ? "?zz=1" : "");
      service.add_image(target, 6000);
    }
    photos.push_back(fake_photo(o.id, members));
    // An empty `taken` means that no fetch is expected, so photo 8 adds nothing to the list. The
    // order of the photos is kept, as the targets are compared in order.
    if (*o.taken) expected.push_back(std::string("/img/") + o.id + "_" + o.taken + ".jpg");
  }
  service.set_page(1, {8, photos});
  run();
  EXPECT_EQ(service.file_targets(), expected);
  EXPECT_EQ(gui.error_reports(), 0);
  // The one photo offering no size asked for is not passed over in silence.
  const std::string tail = "には選んだサイズがないので、何も保存しません。";
  const auto lines = gui.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.ends_with(tail); }),
            1);
  EXPECT_TRUE(gui.has_line("写真8" + tail));
}

TEST_F(PageLoopTest, MembersCarryOverWithinAPageOnly) {
  Settings& s = settings();
  s._normal = 1;
  s.time_fix = 1;
  // Page 1: the first photo brings farm, server, secret and the date; the
  // others bring only their ids and reuse them.
  std::vector<json> page1 = {fake_photo(
      "1", {{"farm", 7}, {"server", "s7"}, {"secret", "x"}, {"datetaken", "2001-02-03 04:05:06"}})};
  // These photos have nothing but an id, so their addresses need the farm, server and secret
  // remembered from photo 1: photo 2 becomes /farm7/s7/2_x.jpg.
  for (int k = 2; k <= 20; ++k) page1.push_back(json{{"id", std::to_string(k)}});
  // Page 2 starts from zeros and an empty date; members may come as numbers.
  const std::vector<json> page2 = {json{{"id", 21}},
                                   json{{"id", 22}, {"farm", 5}, {"server", 99}, {"secret", "q"}}};
  service.set_page(1, {22, page1});
  service.set_page(2, {22, page2});
  for (int k = 1; k <= 20; ++k)
    service.add_image("/farm7/s7/" + std::to_string(k) + "_x.jpg", 4500);
  // The first photo of page 2 has an id alone, and the values of page 1 must not reach it. Farm,
  // server and secret are all 0, which gives /farm0/0/21_0.jpg.
  service.add_image("/farm0/0/21_0.jpg", 4500);
  service.add_image("/farm5/99/22_q.jpg", 4500);
  run();

  std::vector<std::string> expected;
  for (int k = 1; k <= 20; ++k) expected.push_back("/farm7/s7/" + std::to_string(k) + "_x.jpg");
  expected.push_back("/farm0/0/21_0.jpg");
  expected.push_back("/farm5/99/22_q.jpg");
  EXPECT_EQ(service.file_targets(), expected);
  EXPECT_EQ(gui.error_reports(), 0);

  // The expected file time is the date taken, read as local time. Months count from 0, so 1 is
  // February, and tm_isdst of -1 lets mktime decide whether summer time applied.
  std::tm taken{};
  taken.tm_year = 2001 - 1900;
  taken.tm_mon = 1;
  taken.tm_mday = 3;
  taken.tm_hour = 4;
  taken.tm_min = 5;
  taken.tm_sec = 6;
  taken.tm_isdst = -1;
  const std::time_t when = std::mktime(&taken);
  const auto mtime = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(path_of(name).c_str(), &st), 0) << name;
    return st.st_mtime;
  };
  EXPECT_EQ(mtime("1_x.jpg"), when);
  // Photo 20 has no date of its own and takes the one photo 1 brought, as it does the other
  // members.
  EXPECT_EQ(mtime("20_x.jpg"), when);
  // Photo 21 stands on the second page, where the remembered date is empty again, so its file must
  // not carry the date from page 1.
  EXPECT_NE(mtime("21_0.jpg"), when);
}

TEST_F(PageLoopTest, FailingGuardedPartCostsOnlyThatPhoto) {
  Settings& s = settings();
  s._o = 1;
  s._normal = 1;
  std::vector<json> photos;
  for (int k = 1; k <= 20; ++k) {
    const std::string id = std::to_string(k);
    json members = {{"url_o", service.url("/img/" + id + "_o.jpg")}};
    // A description that is text instead of an object makes reading this photo's members fail. The
    // search has to report that once and carry on with photo 3.
    if (k == 2) members["description"] = "not an object";
    photos.push_back(fake_photo(id, members));
    service.add_image("/img/" + id + "_o.jpg", 5000);
    service.add_image("/farm1/srv/" + id + "_sec" + id + ".jpg", 5000);
  }
  service.set_page(1, {21, photos});
  // The total of 21 is one more than page 1 lists, so the loop asks for a second page. That page
  // is empty and ends the search, but starting it logs the running count of 20 checked at the end.
  service.set_page(2, {21, {}});
  run();

  const auto fetched = service.file_targets();
  ASSERT_GE(fetched.size(), 4u);
  // Photo 2 loses its size; its standard-image step meets photo 1's image,
  // which is already saved.
  EXPECT_EQ(std::vector<std::string>(fetched.begin(), fetched.begin() + 4),
            (std::vector<std::string>{"/img/1_o.jpg", "/farm1/srv/1_sec1.jpg", "/img/3_o.jpg",
                                      "/farm1/srv/3_sec3.jpg"}));
  // 19 photos with two files each. Photo 2 fetches neither.
  EXPECT_EQ(fetched.size(), 38u);
  // The address of the standard image is kept from photo to photo, and the failure left photo 1's
  // in place. The step for photo 2 therefore finds a file that already exists and logs it as a
  // duplicate.
  EXPECT_TRUE(gui.has_line(path_of("1_sec1.jpg") + "重複をスルーします。"));
  ASSERT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], "description"));
  // The failed photo still counts.
  EXPECT_TRUE(gui.has_line("取得済み画像数20"));
}

// The same failure on the very first photo, when no standard image address has been remembered
// yet. That step then has nothing to fetch, so the folder stays empty and one error is reported.
TEST_F(PageLoopTest, FailureBeforeAnyStandardImageSavesNothing) {
  settings()._o = 1;
  settings()._normal = 1;
  service.set_page(1, {1,
                       {fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")},
                                         {"description", json::array()}})}});
  service.add_image("/img/1_o.jpg", 5000);
  run();
  EXPECT_TRUE(service.file_targets().empty());
  EXPECT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(fs::is_empty(dir));
}

// A photo whose media is "video" is fetched by its id from the download address and saved as an
// .mp4 named after the id. Its standard image is still saved, after the video.
TEST_F(PageLoopTest, VideoAndItsStandardImage) {
  settings()._normal = 1;
  service.set_page(1, {1, {fake_photo("9", {{"media", "video"}})}});
  service.add_video_file("/video_download.gne?id=9", 9000);
  service.add_image("/farm1/srv/9_sec9.jpg", 5000);
  run();
  EXPECT_EQ(service.file_targets(),
            (std::vector<std::string>{"/video_download.gne?id=9", "/farm1/srv/9_sec9.jpg"}));
  EXPECT_EQ(read_all(path_of("9.mp4")), FakeService::video_bytes("/video_download.gne?id=9", 9000));
  EXPECT_TRUE(fs::exists(path_of("9_sec9.jpg")));
}

// Stop during the second photo's image lets it complete, and the check
// after url_o leaves.
TEST_F(PageLoopTest, StopDuringATransfer) {
  // mes_clear decides whether the window's messages are cleared when a run is stopped, so the stop
  // is tried with it off and on.
  for (long long mes_clear : {0LL, 1LL}) {
    SCOPED_TRACE("mes_clear " + std::to_string(mes_clear));
    service.reset();
    gui.clear();
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The stop made in the first round stays in force, so the second needs a new stop source or it
    // would run nothing.
    set_run_stop(std::stop_source{});
    settings().mes_clear = mes_clear;
    settings()._o = 1;
    settings()._normal = 1;
    std::vector<json> photos;
    for (int k = 1; k <= 20; ++k) {
      const std::string id = std::to_string(k);
      photos.push_back(fake_photo(id, {{"url_o", service.url("/img/" + id + "_o.jpg")}}));
      FakeFile f;
      f.size = 600 * 1024;
      // The stop comes from inside the second photo's transfer. At 600 KiB the file is large
      // enough to be still under way at that moment.
      if (k == 2) f.midway = [] { stop_run(); };
      service.add_file("/img/" + id + "_o.jpg", f);
      service.add_image("/farm1/srv/" + id + "_sec" + id + ".jpg", 5000);
    }
    // A total of 1,000 and a full second page leave the stop as the only reason to end here.
    service.set_page(1, {1000, photos});
    service.set_page(2, {1000, plain_photos(20, 21)});
    run();

    // The transfer under way completes; the check after url_o leaves.
    EXPECT_EQ(service.file_targets(),
              (std::vector<std::string>{"/img/1_o.jpg", "/farm1/srv/1_sec1.jpg", "/img/2_o.jpg"}));
    EXPECT_EQ(read_all(path_of("2_o.jpg")), FakeService::image_bytes("/img/2_o.jpg", 600 * 1024));
    EXPECT_EQ(service.pages_requested(), std::vector<long long>{1});
    EXPECT_EQ(gui.error_reports(), 0);
    // The message with select 2 is the one that clears the window. It has to be the last one sent,
    // or lines written after it would remain on show.
    const bool cleared = gui.messages().back().select == 2;
    EXPECT_EQ(cleared, mes_clear == 1);
    EXPECT_EQ(gui.log().empty(), mes_clear == 1);
    // The gauge is emptied: a stopped search shows no progress.
    ASSERT_FALSE(gui.progress_reports().empty());
    EXPECT_EQ(gui.progress_reports().back().phase, Progress::Phase::stopped);
  }
}

// A run stopped before it begins must leave no trace: no request, no message, and no sub-folder,
// although make_folder asks for one.
TEST_F(PageLoopTest, ClearedRunFlagRunsNothing) {
  stop_run();
  settings().local_folder = dir + "/";
  settings().make_folder = 1;
  run();
  EXPECT_TRUE(service.targets().empty());
  EXPECT_TRUE(gui.messages().empty());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(PageLoopTest, PacingMessages) {
  struct Row {
    std::optional<double> page_wait;
    bool waits;
  };
  // The announcement of a pause comes between pages in both rows, while the line saying that
  // waiting starts comes only when there is time left to wait.
  for (const Row row : {Row{0.0, false}, Row{0.02, true}}) {
    SCOPED_TRACE(row.waits ? "page_wait 0.02" : "page_wait 0");
    reset_api_gate();  // no pace from the row before
    service.reset();
    gui.clear();
    settings().page_wait = row.page_wait;
    service.set_page(1, {100, plain_photos(20)});
    service.set_page(2, {100, plain_photos(20, 21)});
    // Two photos are fewer than 20, so page 3 is the last. Three pages have two gaps between them,
    // hence the count of 2, and no pause follows the final page.
    service.set_page(3, {100, plain_photos(2, 41)});
    run();
    const auto lines = gui.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "api連続取得防止の為にwait開始"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "wait開始します。"), row.waits ? 2 : 0);
  }
}

TEST_F(PageLoopTest, WaitEndsWhenTheRunIsStopped) {
  // Ten minutes, so the test would visibly hang if a stopped run did not end the wait at once. The
  // line that waiting starts is logged even then.
  settings().page_wait = 600.0;
  stop_run();
  wait_func(gui, std::chrono::steady_clock::now());
  EXPECT_EQ(gui.lines(), std::vector<std::string>{"wait開始します。"});
  // Unset: the pause only fills up the page's 5 seconds.
  settings().page_wait.reset();
  // The run was stopped above. Without a new stop source the second wait would be cut short by
  // that stop, whatever time was left.
  set_run_stop(std::stop_source{});
  gui.clear();
  // The second argument is when the page began. At 4,990 ms ago, some 10 ms of the 5 seconds
  // remain, enough to log the line without slowing the test.
  wait_func(gui, std::chrono::steady_clock::now() - std::chrono::milliseconds(4990));
  EXPECT_EQ(gui.lines(), std::vector<std::string>{"wait開始します。"});
}

TEST_F(PageLoopTest, SubFolderIsMadeWithItsParents) {
  settings().local_folder = dir + "/";
  settings().make_folder = 1;
  settings()._o = 1;
  service.set_page(1, {1, {fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}})}});
  service.add_image("/img/1_o.jpg", 5000);
  // The name becomes a single folder: the slash and the question mark are dropped and the space
  // turns into an underscore, so "a/b c?" gives "ab_c". If the slash were kept, the name would
  // make a nested folder.
  flicker_main_loop("a", "a/b c?", gui);
  EXPECT_TRUE(fs::exists(dir + "/ab_c/1_o.jpg"));
  EXPECT_EQ(gui.error_reports(), 0);

  // Missing parents are made first.
  service.clear_log();
  gui.clear();
  settings().local_folder = dir + "/no/such/";
  flicker_main_loop("a", "x", gui);
  EXPECT_TRUE(fs::exists(dir + "/no/such/x/1_o.jpg"));
  EXPECT_EQ(gui.error_reports(), 0);

  // A folder that cannot be made is reported, and the search goes on.
  service.clear_log();
  gui.clear();
  // A plain file stands where the parent folder should be, so making dir/file/x fails on any
  // system call that needs a directory there.
  std::ofstream(dir + "/file") << "x";
  settings().local_folder = dir + "/file/";
  flicker_main_loop("a", "x", gui);
  EXPECT_EQ(service.pages_requested(), std::vector<long long>{1});
  // At least one, since saving the photo may fail as well. The first report has to be the one that
  // names the folder.
  EXPECT_GE(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], dir + "/file/x"));
}

// ------------------------------------------------------------ upload windows

// The upload-date window of a search request, when it names one.
std::optional<UploadWindow> window_of(const std::string& target) {
  // std::stoll stops at the first character that is not a digit, here the next "&", so the value
  // need not be cut out beforehand.
  const auto number_after = [&](const std::string& key) -> std::optional<long long> {
    const auto at = target.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(target.substr(at + key.size()));
  };
  const auto lo = number_after("&min_upload_date=");
  const auto hi = number_after("&max_upload_date=");
  // Both ends are required. A place request without a window names a minimum alone, the fixed
  // first day, and must not be taken for a window.
  if (!lo || !hi) return std::nullopt;
  return UploadWindow{*lo, *hi};
}

// The windows of a search's requests for a window's first page, in order.
std::vector<UploadWindow> first_pages(const std::vector<std::string>& targets) {
  // The page number is the last parameter, so the rest of the target is compared from "&page=" to
  // its end. Page 10 is therefore not mistaken for page 1.
  std::vector<UploadWindow> out;
  for (const auto& t : targets)
    if (const auto w = window_of(t); w && t.substr(t.rfind("&page=")) == "&page=1")
      out.push_back(*w);
  return out;
}

// Photos handled by a search, read from the skip lines of files already saved.
std::map<std::string, int> skipped_files(const std::vector<std::string>& lines) {
  // The key is the file's path, which stands before the fixed text in such a line, and the value
  // is how often it was met. A value of 2 would mean that a photo was handled twice.
  std::map<std::string, int> out;
  const std::string skip = "重複をスルーします。";
  for (const auto& line : lines)
    if (line.size() > skip.size() &&
        line.compare(line.size() - skip.size(), skip.size(), skip) == 0)
      ++out[line.substr(0, line.size() - skip.size())];
  return out;
}

class WindowTest : public PageLoopTest {
 protected:
  void SetUp() override {
    PageLoopTest::SetUp();
    // The server library's brotli would cost more than the whole search.
    service.set_compression(false);
  }

  // `n` photos uploaded evenly over [first, last], each offering one size
  // whose file is already saved: handling a photo costs one skip line and no
  // transfer.
  std::vector<json> saved_photos(long long n, long long first, long long last,
                                 long long first_id = 1) {
    // Switches on the one size that the photos offer. The files have to be made in the present
    // folder, so a test that empties it does so before calling this.
    settings()._o = 1;
    // Two groups of photos in one collection need separate ids, which first_id provides. Equal ids
    // would count as the same photo met again.
    auto photos = test::spread_photos(n, first, last, first_id);
    for (auto& p : photos) {
      const std::string name = p["id"].get<std::string>() + "_o.jpg";
      p["url_o"] = service.url("/img/" + name);
      std::ofstream(path_of(name)).put('x');
    }
    return photos;
  }

  static constexpr long long kYear = 365 * 86400;
  static constexpr long long kStart = 1500000000;  // July 2017
};

TEST_F(WindowTest, FiftyThousandResultsAreSavedWholeEachPhotoOnce) {
  // 50,000 photos are far more than the 4,000 one search can reach, so the loop has to divide the
  // upload dates into windows and still miss none and repeat none.
  service.set_collection(saved_photos(50000, kStart, kStart + 5 * kYear));
  run();
  const auto lines = gui.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "検索結果が4000件を超えるので、投稿日で区切って取得します。"),
            1);
  const auto handled = skipped_files(lines);
  EXPECT_EQ(handled.size(), 50000u);
  EXPECT_TRUE(
      std::all_of(handled.begin(), handled.end(), [](const auto& h) { return h.second == 1; }));
  EXPECT_TRUE(service.file_targets().empty());
  EXPECT_EQ(gui.error_reports(), 0);
  // 100 pages at the least; windows cut by the density cost a few more.
  const auto searches = service.search_targets();
  // At 500 a page, 100 requests are the least possible. The bound leaves room for 25 more, spent
  // on windows that are not filled evenly, on split windows and on the look-up.
  EXPECT_LE(searches.size(), 125u);
  // Every page after the first keeps the page pace; a look-up (the licence
  // table) goes at once.
  const auto pages = std::count_if(searches.begin(), searches.end(), [](const std::string& t) {
    return contains(t, "method=flickr.photos.search");
  });
  // One pause for each gap between pages, so one fewer than the pages. The look-up is left out of
  // the count because it does not wait.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "api連続取得防止の為にwait開始"), pages - 1);
  for (const auto& t : searches)
    if (const auto w = window_of(t)) {
      EXPECT_TRUE(contains(t, "&min_upload_date=" + std::to_string(w->min) +
                                  "&max_upload_date=" + std::to_string(w->max) + "&per_page=500"));
    }
  // The page is named by its window: each window's first page counts one
  // more, as far as the windows the search asked for.
  const auto reports = gui.progress_reports();
  const auto first_pages = std::count_if(searches.begin(), searches.end(), [](const auto& t) {
    return window_of(t).has_value() && t.substr(t.rfind("&page=")) == "&page=1";
  });
  ASSERT_GT(first_pages, 1);
  // Reports made before any window carry 0. From there the number may stay or rise by one, and it
  // may neither skip nor go back.
  long long window = 0;
  for (const Progress& p : reports) {
    EXPECT_TRUE(p.window == window || p.window == window + 1) << p.window << " after " << window;
    window = p.window;
  }
  EXPECT_EQ(window, first_pages);
  // The last page number depends on how the windows were cut, so it is taken from the report
  // itself. The count, the total and the number of windows are all fixed.
  EXPECT_EQ(reports.back(), (Progress{Progress::Phase::finished, 50000, 50000, reports.back().page,
                                      "cat", 0.0, first_pages}));
}

TEST_F(WindowTest, WindowsFollowTheSort) {
  struct Row {
    const char* label;
    long long sort;
    Mode mode;
    bool oldest_first;
  };
  // The windows run from old to new for sort 1 alone. Place mode uses date-posted-desc whatever
  // the setting, so its row sets sort 1 and still expects the newest first.
  const Row rows[] = {
      {"sort 0", 0, Mode::search, false},
      {"sort 1: oldest first", 1, Mode::user, true},
      {"sort 6: not by upload date", 6, Mode::search, false},
      {"place: its own sort", 1, Mode::place, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_search(1, 0);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    settings().sort = row.sort;
    settings().yahoo_api_key = "APPID";
    settings().geocoder_base = service.base();
    FakeFile geocoder;
    // The answer gives the longitude first and the latitude second. The requests must therefore
    // carry lat=35.6 and lon=139.7, which is checked below.
    geocoder.body = "<Coordinates>139.7,35.6</Coordinates>";
    service.add_file("/geocode/cont/V1/contentsGeoCoder?appid=APPID&query=cat&category=address",
                     geocoder);
    gui.set_mode(row.mode);
    // 8,000 photos in 2 years, the second year twice as dense.
    auto photos = saved_photos(2700, kStart, kStart + kYear);
    // The second group starts one second after the first ends and takes the ids from 2701 on,
    // giving 2,700 + 5,300 = 8,000 separate photos. The uneven density makes windows of equal
    // length hold unequal numbers.
    const auto later = saved_photos(5300, kStart + kYear + 1, kStart + 2 * kYear, 2701);
    photos.insert(photos.end(), later.begin(), later.end());
    service.set_collection(photos);
    run();
    const auto handled = skipped_files(gui.lines());
    EXPECT_EQ(handled.size(), 8000u);
    EXPECT_TRUE(
        std::all_of(handled.begin(), handled.end(), [](const auto& h) { return h.second == 1; }));
    EXPECT_EQ(gui.error_reports(), 0);
    const auto searches = service.search_targets();
    // 8,000 photos fill 16 pages at the least; the rest of the allowance covers the first request
    // and windows that are not full.
    EXPECT_LE(searches.size(), 25u);
    if (row.mode == Mode::place) {
      for (const auto& t : searches)
        EXPECT_TRUE(contains(t, "&lat=35.6&lon=139.7&min_upload_date="));
      // The first request has no window yet, so it names the fixed first day and no maximum.
      EXPECT_TRUE(contains(searches[0], "&min_upload_date=1075593600&per_page=500"));
    }
    // Windows come in the sort's order: each next one lies inside the one
    // before (a split) or wholly beyond it, and the last reaches the far end.
    const auto windows = first_pages(searches);
    ASSERT_GE(windows.size(), 3u);
    for (std::size_t k = 1; k < windows.size(); ++k) {
      const UploadWindow &before = windows[k - 1], &next = windows[k];
      // A window that turns out to hold too much is split, and the next request is then for a part
      // of it, with both ends within the old ones.
      const bool inside = next.min >= before.min && next.max <= before.max;
      // "Beyond" depends on the direction. Going from new to old, the next window must end before
      // the earlier one begins; the strict comparison rules out a shared second, in which photos
      // would be listed twice.
      const bool beyond = row.oldest_first ? next.min > before.max : next.max < before.min;
      EXPECT_TRUE(inside || beyond) << k;
    }
    if (row.oldest_first) {
      EXPECT_GE(windows.back().max, kStart + 2 * kYear);
    } else {
      EXPECT_LE(windows.back().min, kStart);
    }
    // A window's pages follow its first.
    std::optional<UploadWindow> current;
    long long last_page = 0;
    for (const auto& t : searches) {
      // The request that goes out before the windows has none, and is passed over.
      const auto w = window_of(t);
      if (!w) continue;
      const long long page = std::stoll(t.substr(t.rfind("&page=") + 6));
      // A later page has to belong to the window asked for just before and be the next in number.
      // Turning to another window between two pages of one would fail here.
      if (page > 1) {
        ASSERT_TRUE(current);
        EXPECT_EQ(w->min, current->min);
        EXPECT_EQ(w->max, current->max);
        EXPECT_EQ(page, last_page + 1);
      }
      current = w;
      last_page = page;
    }
  }
}

TEST_F(WindowTest, ASecondOverTheCapEndsTheSearchWhenItsPagesRepeat) {
  // 4,500 photos uploaded in one second cannot be split: the service
  // reaches 4,000 of them, then repeats. Walked newest first, the photos of
  // the later seconds come before it; the search ends at the repeat.
  auto photos = saved_photos(4500, kStart + 1000, kStart + 1000);
  // A thousand photos over a year stand about 31,500 seconds apart, so nearly all of them are
  // newer than the crowded second at kStart + 1000 and are walked before it.
  const auto others = saved_photos(1000, kStart, kStart + kYear, 4501);
  photos.insert(photos.end(), others.begin(), others.end());
  service.set_collection(photos);
  run();
  const auto lines = gui.lines();
  const auto end =
      std::find(lines.begin(), lines.end(), "同じ写真の繰り返しなので、この検索を終わります。");
  ASSERT_NE(end, lines.end());
  // No request after it.
  EXPECT_EQ(std::count_if(
                end, lines.end(),
                [](const std::string& l) { return l.find("を取得します。") != std::string::npos; }),
            0);
  const auto handled = skipped_files(gui.lines());
  long long later = 0;
  for (long long id = 4501; id <= 5500; ++id) {
    const auto& photo = others[static_cast<std::size_t>(id - 4501)];
    const bool newer = std::stoll(photo.at("dateupload").get<std::string>()) > kStart + 1000;
    later += newer;
    // Photos newer than the crowded second are handled once. Older ones are not reached, because
    // the search has ended by then, so their files must not appear at all.
    EXPECT_EQ(handled.count(path_of(std::to_string(id) + "_o.jpg")), newer ? 1u : 0u) << id;
  }
  EXPECT_GT(later, 900);
  // The 4,000 photos the service can reach within the crowded second, plus all the newer ones.
  EXPECT_EQ(handled.size(), static_cast<std::size_t>(4000 + later));
  EXPECT_LE(service.search_targets().size(), 40u);
  EXPECT_EQ(gui.error_reports(), 0);
}

// A page range set by the user counts pages of the plain search, which would lose its meaning if
// the search were divided. With 5,000 results the limit is passed, yet no request may name an
// upload date.
TEST_F(WindowTest, NoWindowsWhenAPageRangeIsSet) {
  settings().end_page = 3;
  service.set_collection(saved_photos(5000, kStart, kStart + kYear));
  run();
  EXPECT_EQ(service.pages_requested(), (std::vector<long long>{1, 2, 3}));
  for (const auto& t : service.search_targets()) EXPECT_FALSE(contains(t, "upload_date"));
  EXPECT_FALSE(gui.has_line("検索結果が4000件を超えるので、投稿日で区切って取得します。"));
}

TEST_F(WindowTest, StopDuringTheWindowsEndsTheSearch) {
  service.set_collection(saved_photos(6000, kStart, kStart + kYear));
  service.on_search([this](long long) {
    // The request being answered is already in the list, so the stop falls within the fourth one.
    // The search may finish reading that answer but must not send a fifth.
    if (service.search_targets().size() >= 4) stop_run();
  });
  settings().mes_clear = 1;
  run();
  EXPECT_EQ(service.search_targets().size(), 4u);
  EXPECT_EQ(gui.progress_reports().back().phase, Progress::Phase::stopped);
}

}  // namespace
}  // namespace quillaby
