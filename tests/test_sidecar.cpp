// Sidecars beside the saved files ([advanced] metadata): the JSON sidecar's
// fields against the list answer, the XMP sidecar as exiftool reads it, no
// rewrite of an unchanged sidecar, and the licence table asked once a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/md5.h"
#include "core/settings.h"
#include "download/sidecar.h"
#include "download/xmp_sidecar.h"
#include "exiftool.h"
#include "fake_service.h"
#include "search/page_loop.h"
#include "search/request.h"
#include "search/sidecar_step.h"
#include "service_test.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::exiftool_fields;
using test::fake_described_photo;
using test::fake_licenses;
using test::FakePage;
using test::FakeService;

// The same name registers the canned licence answer and is searched for in the recorded requests,
// so both uses have to go through this constant for the counts to mean anything.
constexpr const char* kLicenceMethod = "flickr.photos.licenses.getInfo";

// Binary mode keeps the bytes exactly as they are on disk. A file that can't be opened gives an
// empty string rather than a failure here; read_json then reports it, since empty text doesn't
// parse.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parsing runs with exceptions off, so bad text gives a discarded value that fails the test with
// the path and text shown. The check is an EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value; the caller goes on with the discarded value.
json read_json(const std::string& path) {
  const std::string text = read_text(path);
  const json doc = json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << path << ": " << text;
  return doc;
}

// Gives the hex digest expected in a "files" entry, computed from the bytes the test knows were
// served or put on disk.
std::string md5_of(const std::string& bytes) {
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  return md5.hex();
}

// Counts over everything the fake service has recorded in the test, so the result is a running
// total and not a count per search. The list is held in one local so that both iterators belong to
// the same container.
long long licence_requests(const FakeService& service) {
  const auto targets = service.targets();
  return std::count_if(targets.begin(), targets.end(), [](const std::string& t) {
    return t.find("method=" + std::string(kLicenceMethod)) != std::string::npos;
  });
}

// Tests set page 1 with serve(), run search() or a page loop of their own, then read what was left
// under path_of(). The sidecar step keeps state for the length of a run, so a test that wants a
// second run has to call reset_sidecar_run() itself.
class SidecarTest : public test::ServiceTest {
 protected:
  // The base class sets up first because the lines after it use its service. The run is reset so
  // that a licence table fetched by an earlier test in the same process can't stand in for this
  // test's own request.
  void SetUp() override {
    ServiceTest::SetUp();
    reset_sidecar_run();
    settings()._o = 1;
    service.set_method(kLicenceMethod, [](const FakeService::Params&) { return fake_licenses(); });
  }
  // The run state is dropped before the base class tears down, the reverse of SetUp, so nothing
  // learned from this test's service is carried into the next test.
  void TearDown() override {
    reset_sidecar_run();
    ServiceTest::TearDown();
  }

  // An original of `size` bytes served for photo `id`, as url_o names it.
  json with_original(json photo, std::size_t size) {
    // Photo 101 gives "/img/101_o.jpg". A test that needs the served bytes again passes this same
    // path and size to image_bytes, so a change of the pattern has to be made there too. The photo
    // is taken by value, which leaves the caller's copy without url_o.
    const std::string target = "/img/" + photo.at("id").get<std::string>() + "_o.jpg";
    service.add_image(target, size);
    photo["url_o"] = service.url(target);
    return photo;
  }

  // The video of photo `id`, `size` bytes that begin as an MP4 file does, at
  // the address tried when getSizes and getStreamInfo name none. Returns the
  // body.
  std::string add_video(const std::string& id, std::size_t size) {
    // The body is made from the target and the size, so both calls must get the same pair for the
    // returned bytes to equal the served ones.
    const std::string target = "/video_download.gne?id=" + id;
    service.add_video_file(target, size);
    return FakeService::video_bytes(target, size);
  }

  // The total given with the page is the number of photos on it. Calling this again sets page 1
  // anew, which is how a test changes the answer between two searches.
  void serve(const std::vector<json>& photos) {
    service.set_page(1, FakePage{static_cast<long long>(photos.size()), photos});
  }

  void search() { flicker_main_loop("q", "q", gui); }
};

// One search saves three kinds of photo: 101 with its fields filled in, 102 with much missing and
// its file already on disk, and 103 a video. A table of JSON pointers then checks single fields of
// each sidecar.
TEST_F(SidecarTest, JsonSidecarFieldsMatchTheAnswer) {
  settings().metadata_json = true;
  // Numbers come both as strings and as numbers on purpose: views "1234" must become 1234,
  // granularity "4" must become 4, and a latitude given as text must end up a number just like the
  // longitude beside it.
  const json described =
      with_original(fake_described_photo("101", {{"title", "夕焼けの富士山"},
                                                 {"description", {{"_content", "静岡から見た。"}}},
                                                 {"tags", "fuji sunset 富士山"},
                                                 {"machine_tags", "geo:lat=35 vision:sky=0783"},
                                                 {"pathalias", "yamada"},
                                                 {"ownername", "山田 太郎"},
                                                 {"license", "4"},
                                                 {"views", "1234"},
                                                 {"datetakengranularity", "4"},
                                                 {"latitude", "35.360556"},
                                                 {"longitude", 138.727778},
                                                 {"accuracy", 16}}),
                    6000);
  // No place (the service's 0, 0), no alias, no original size: the file was
  // there before, so its digest is read from disk.
  json bare = with_original(
      fake_described_photo(
          "102",
          {{"latitude", 0}, {"longitude", 0}, {"accuracy", 0}, {"license", "0"}, {"views", 7}}),
      5000);
  // Setting a field to null would not be the same case as a missing one, so the keys are removed.
  // The rows below then expect null for last_update and description, and no "original" object at
  // all.
  bare.erase("originalformat");
  bare.erase("o_width");
  bare.erase("o_height");
  bare.erase("lastupdate");
  bare.erase("description");
  // The file on disk has 4500 bytes while the service offers 5000, so the size and digest in the
  // sidecar show which of the two was described. It has to be written before the search runs.
  const std::string on_disk(4500, 'x');
  std::ofstream(path_of("102_o.jpg"), std::ios::binary) << on_disk;
  // A video: its file is the photo's id with ".mp4".
  const std::string video_body = add_video("103", 9000);
  // No url_o is added here: the video is found through the address that add_video registered for
  // the same id.
  const json video = fake_described_photo("103", {{"media", "video"}, {"license", "10"}});
  serve({described, bare, video});

  search();

  const std::vector<std::string> targets = service.search_targets();
  const auto page = std::find_if(targets.begin(), targets.end(), [](const std::string& t) {
    return t.find("method=flickr.photos.search") != std::string::npos;
  });
  // The iterator is dereferenced in the loop below, so a missing search request must end the test
  // here.
  ASSERT_NE(page, targets.end());
  // Each name is looked for with a comma in front, so it must start an item of the extras list and
  // can't match in the middle of another name. It also means that a name moved to the head of the
  // list would no longer be found.
  for (const char* extra : {"license", "geo", "last_update", "views", "machine_tags", "path_alias",
                            "original_format", "o_dims"})
    EXPECT_NE(page->find(std::string(",") + extra), std::string::npos) << extra;

  const std::string original = FakeService::image_bytes("/img/101_o.jpg", 6000);
  const std::string web = settings().web_base;
  struct Row {
    const char* id;
    const char* pointer;
    json expected;
  };
  // Braces holding name and value pairs become a JSON object, and one more pair around them makes
  // an array of one, as in the "files" rows. Photo 102 has no path alias, so its page address uses
  // the owner id, where 101 uses "yamada". The upload date ends in Z, but the date taken carries
  // no zone.
  const std::vector<Row> rows = {
      {"101", "/id", "101"},
      {"101", "/title", "夕焼けの富士山"},
      {"101", "/description", "静岡から見た。"},
      {"101", "/media", "photo"},
      {"101", "/tags", {"fuji", "sunset", "富士山"}},
      {"101", "/machine_tags", {"geo:lat=35", "vision:sky=0783"}},
      {"101", "/date_taken", "2013-10-06T14:06:41"},
      {"101", "/date_taken_granularity", 4},
      {"101", "/date_uploaded", "2013-10-06T12:06:46Z"},
      {"101", "/last_update", "2013-10-06T13:49:25Z"},
      {"101", "/owner", {{"id", "12345678@N00"}, {"name", "山田 太郎"}, {"path_alias", "yamada"}}},
      {"101",
       "/license",
       {{"id", "4"},
        {"name", "Attribution License"},
        {"url", "https://creativecommons.org/licenses/by/2.0/"}}},
      {"101", "/geo", {{"latitude", 35.360556}, {"longitude", 138.727778}, {"accuracy", 16}}},
      {"101", "/views", 1234},
      {"101", "/page", web + "/photos/yamada/101/"},
      {"101", "/original", {{"format", "jpg"}, {"width", 2120}, {"height", 1413}}},
      {"101", "/albums", json::array()},
      {"101",
       "/files",
       {{{"label", "o"}, {"name", "101_o.jpg"}, {"bytes", 6000}, {"md5", md5_of(original)}}}},
      {"102", "/last_update", nullptr},
      {"102", "/description", nullptr},
      {"102", "/tags", json::array()},
      {"102", "/owner/path_alias", nullptr},
      {"102", "/page", web + "/photos/12345678@N00/102/"},
      {"102", "/license/name", "All Rights Reserved"},
      {"102", "/license/url", ""},
      {"102", "/views", 7},
      {"102",
       "/files",
       {{{"label", "o"}, {"name", "102_o.jpg"}, {"bytes", 4500}, {"md5", md5_of(on_disk)}}}},
      {"103", "/media", "video"},
      {"103", "/license/name", "Public Domain Mark"},
      {"103",
       "/files",
       {{{"label", "video"}, {"name", "103.mp4"}, {"bytes", 9000}, {"md5", md5_of(video_body)}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.id) + row.pointer);
    const json doc = read_json(path_of(std::string(row.id) + ".json"));
    const json::json_pointer at(row.pointer);
    // A row that expects null needs the field to be there and hold null, which a lookup alone
    // can't tell from a field left out. The document is const too, so a missing key can't be
    // looked up with [].
    ASSERT_TRUE(doc.contains(at)) << doc.dump(2);
    if (row.expected.is_number_float()) {
      EXPECT_NEAR(doc[at].get<double>(), row.expected.get<double>(), 1e-9);
    } else {
      EXPECT_EQ(doc[at], row.expected);
    }
  }
  // Absent means left out, not null.
  EXPECT_FALSE(read_json(path_of("102.json")).contains("geo"));
  EXPECT_FALSE(read_json(path_of("102.json")).contains("original"));
  EXPECT_FALSE(fs::exists(path_of("101_o.jpg.xmp")));
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
}

// The XMP sidecar adds ".xmp" to the saved file's whole name, as in 201_o.jpg.xmp and 202.mp4.xmp,
// whereas the JSON sidecar is named by the photo id. With only XMP switched on, no 201.json may
// appear.
TEST_F(SidecarTest, XmpReadsBackWithExiftool) {
  settings().metadata_xmp = true;
  // Exiv2 reads a leading type= or lang= in a text value as a qualifier, so this title and
  // description would lose their beginning if handed over as plain text. The quotes and angle
  // brackets test the XML escaping as well.
  const json photo = with_original(
      fake_described_photo("201", {{"title", "type=夕焼け, \"富士\" <山>"},
                                   {"description", {{"_content", "lang=\"en\" 静岡から。"}}},
                                   {"tags", "fuji sunset 富士山"},
                                   {"ownername", "山田 太郎"},
                                   {"license", "4"},
                                   {"latitude", 35.675},
                                   {"longitude", 139.7625}}),
      6000);
  // South and west, a year-only date, no licence address, no title.
  add_video("202", 9000);
  const json video = fake_described_photo("202", {{"media", "video"},
                                                  {"title", ""},
                                                  {"license", "0"},
                                                  {"tags", "a b"},
                                                  {"datetakengranularity", "6"},
                                                  {"latitude", -33.8688},
                                                  {"longitude", -70.6693}});
  serve({photo, video});

  search();
  ASSERT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());

  struct Row {
    const char* file;
    const char* tag;
    json expected;  // null: the tag is absent
  };
  // The date of 202 has granularity 6, so only the year remains and exiftool gives it as the
  // integer 2013, which is compared exactly. Its empty title must leave out the tag instead of
  // writing an empty one.
  const std::vector<Row> rows = {
      {"201_o.jpg.xmp", "XMP-dc:Title", "type=夕焼け, \"富士\" <山>"},
      {"201_o.jpg.xmp", "XMP-dc:Description", "lang=\"en\" 静岡から。"},
      {"201_o.jpg.xmp", "XMP-dc:Subject", {"fuji", "sunset", "富士山"}},
      {"201_o.jpg.xmp", "XMP-dc:Creator", "山田 太郎"},
      {"201_o.jpg.xmp", "XMP-dc:Rights", "Attribution License"},
      {"201_o.jpg.xmp", "XMP-xmpRights:WebStatement",
       "https://creativecommons.org/licenses/by/2.0/"},
      {"201_o.jpg.xmp", "XMP-photoshop:DateCreated", "2013:10:06 14:06:41"},
      {"201_o.jpg.xmp", "XMP-xmp:CreateDate", "2013:10:06 14:06:41"},
      {"201_o.jpg.xmp", "XMP-exif:GPSLatitude", 35.675},
      {"201_o.jpg.xmp", "XMP-exif:GPSLongitude", 139.7625},
      {"202.mp4.xmp", "XMP-dc:Title", nullptr},
      {"202.mp4.xmp", "XMP-dc:Subject", {"a", "b"}},
      {"202.mp4.xmp", "XMP-dc:Rights", "All Rights Reserved"},
      {"202.mp4.xmp", "XMP-xmpRights:WebStatement", nullptr},
      {"202.mp4.xmp", "XMP-photoshop:DateCreated", 2013},
      {"202.mp4.xmp", "XMP-exif:GPSLatitude", -33.8688},
      {"202.mp4.xmp", "XMP-exif:GPSLongitude", -70.6693},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.tag);
    const json fields = exiftool_fields(path_of(row.file));
    if (row.expected.is_null()) {
      EXPECT_FALSE(fields.contains(row.tag)) << fields.dump(2);
    } else if (row.expected.is_number_float()) {
      // The coordinate must arrive as a number: get<double>() on a text value would throw, so the
      // row stops here first. The tolerance is needed because XMP stores degrees and minutes, and
      // exiftool turns them back into degrees.
      ASSERT_TRUE(fields.contains(row.tag) && fields[row.tag].is_number()) << fields.dump(2);
      EXPECT_NEAR(fields[row.tag].get<double>(), row.expected.get<double>(), 1e-6);
    } else {
      // A missing tag becomes null here and fails the comparison with the fields printed, where a
      // plain lookup of a missing key in the const object would not be allowed.
      EXPECT_EQ(fields.value(row.tag, json()), row.expected) << fields.dump(2);
    }
  }
  EXPECT_FALSE(fs::exists(path_of("201.json")));
}

TEST_F(SidecarTest, UnchangedSidecarsAreNotRewritten) {
  settings().metadata_json = true;
  settings().metadata_xmp = true;
  json photo = with_original(fake_described_photo("301", {{"tags", "a b"}}), 6000);
  serve({photo});
  search();
  // The order matters below: index 0 is the JSON sidecar and index 1 the XMP one.
  const std::vector<std::string> sidecars = {path_of("301.json"), path_of("301_o.jpg.xmp")};
  // A time 400 days back can't be mistaken for a fresh write, however coarse the file system's
  // timestamps are, so the test needs no sleep between searches.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  // The inode and the time catch different rewrites: a new file renamed over the old one has
  // another inode, and a write in place keeps the inode but moves the time.
  struct Seen {
    ino_t inode;
    fs::file_time_type mtime;
    std::string text;
  };
  const auto seen = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return Seen{st.st_ino, fs::last_write_time(path), read_text(path)};
  };
  std::vector<Seen> before;
  for (const std::string& p : sidecars) {
    // The time is set first and then read back by seen(), so any rounding by the file system is on
    // both sides of the later comparison.
    fs::last_write_time(p, long_ago);
    before.push_back(seen(p));
  }

  // The same answer again, the files now on disk: nothing to write.
  reset_sidecar_run();
  search();
  for (std::size_t k = 0; k < sidecars.size(); ++k) {
    SCOPED_TRACE(sidecars[k]);
    const Seen now = seen(sidecars[k]);
    EXPECT_EQ(now.inode, before[k].inode);
    EXPECT_EQ(now.mtime, before[k].mtime);
  }

  // More views: only the JSON sidecar holds them.
  photo["views"] = "99";
  serve({photo});
  reset_sidecar_run();
  search();
  const Seen json_now = seen(sidecars[0]);
  // Only the time is checked for the change, because an inode number that was freed may be handed
  // out again.
  EXPECT_NE(json_now.mtime, before[0].mtime);
  EXPECT_EQ(read_json(sidecars[0])["views"], 99);
  // The photo itself was not changed, so the rewritten sidecar must still list the same file with
  // the same size and digest.
  EXPECT_EQ(json::parse(json_now.text)["files"], json::parse(before[0].text)["files"]);
  EXPECT_EQ(seen(sidecars[1]).mtime, before[1].mtime);
  // No temporaries left beside them.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  EXPECT_EQ(gui.error_reports(), 0) << ::testing::PrintToString(gui.error_texts());
}

// The request count is a running total through the steps: 0 with sidecars off, 1 after two
// searches of one run, still 1 for a photo without a licence, and 2 once a new run needs the table
// again.
TEST_F(SidecarTest, LicencesAreAskedOncePerRunAndOnlyWhenNeeded) {
  // Sidecars off: no licences, no extras, no files beside.
  serve({with_original(fake_described_photo("401"), 5000)});
  search();
  EXPECT_EQ(licence_requests(service), 0);
  EXPECT_EQ(service.search_targets().at(0).find("license"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_of("401.json")));

  // Two searches of one run, three licenced photos: one request.
  settings().metadata_json = true;
  // Photos 402 and 403 carry different licences, so one answer has to serve both. The next search
  // follows without a reset and therefore belongs to the same run.
  serve({with_original(fake_described_photo("402"), 5000),
         with_original(fake_described_photo("403", {{"license", "1"}}), 5000)});
  search();
  serve({with_original(fake_described_photo("404"), 5000)});
  search();
  EXPECT_EQ(licence_requests(service), 1);
  EXPECT_EQ(read_json(path_of("404.json"))[json::json_pointer("/license/name")],
            "Attribution License");

  // A photo without a licence needs none, even in a new run.
  reset_sidecar_run();
  // fake_described_photo gives a licence by default, as 404 shows, so it has to be removed to
  // reach this case.
  json unlicensed = with_original(fake_described_photo("405"), 5000);
  unlicensed.erase("license");
  serve({unlicensed});
  search();
  EXPECT_EQ(licence_requests(service), 1);
  EXPECT_EQ(read_json(path_of("405.json"))["license"], nullptr);

  // A new run asks again; a failed answer is reported once and the sidecars
  // are still written, without the names.
  reset_sidecar_run();
  // The failing answer replaces the one from SetUp. It is only seen because the run was just
  // reset; otherwise the table already fetched would do.
  service.set_method(kLicenceMethod, [](const FakeService::Params&) {
    return test::fake_fail(100, "Invalid API Key (Key has invalid format)");
  });
  // Two photos need the table, yet one request and one error report are expected, so the failure
  // has to be remembered for the rest of the run.
  serve({with_original(fake_described_photo("406"), 5000),
         with_original(fake_described_photo("407"), 5000)});
  gui.clear();
  search();
  EXPECT_EQ(licence_requests(service), 2);
  EXPECT_EQ(gui.error_reports(), 1) << ::testing::PrintToString(gui.error_texts());
  for (const char* id : {"406", "407"}) {
    const json doc = read_json(path_of(std::string(id) + ".json"));
    // The id comes from the photo itself and survives the failure. The name and address come from
    // the table, so they are present but null.
    EXPECT_EQ(doc["license"], json({{"id", "4"}, {"name", nullptr}, {"url", nullptr}})) << id;
  }
}

// Four walks find the same photo: in album a, in album b, in no album, and in a again. The list
// must grow to [a], then [a, b], and then stay as it is, with no duplicate and no change of order.
TEST_F(SidecarTest, AlbumsNamedBySourcesAddUpAndTheSourcesOwnStepStillRuns) {
  settings().metadata_json = true;
  serve({with_original(fake_described_photo("501"), 5000)});
  int own_calls = 0;
  // The page loop is driven directly, since search() gives no way to set the source's hooks. The
  // album hook is left unset when there is no album, and it captures the album by value, so it
  // doesn't depend on the parameter.
  const auto walk = [&](std::optional<AlbumRef> album) {
    PhotoSource source;
    source.name = "list";
    source.request = [](long long page) { return list_request("flickr.photos.search", "", page); };
    // One photo is served per walk, so the final count of 4 shows that writing the sidecar doesn't
    // take the place of the source's own step, even on walks that add no album.
    source.photo_saved = [&](const json&, const std::vector<SavedFile>&, Gui&) { ++own_calls; };
    if (album) source.album = [album] { return album; };
    photo_page_loop(source, "", gui);
  };
  const json a = {{"id", "72157001"}, {"title", "旅行"}};
  const json b = {{"id", "72157002"}, {"title", "山"}};

  walk(AlbumRef{"72157001", "旅行"});
  EXPECT_EQ(read_json(path_of("501.json"))["albums"], json::array({a}));
  walk(AlbumRef{"72157002", "山"});
  EXPECT_EQ(read_json(path_of("501.json"))["albums"], json::array({a, b}));
  // Found again outside any album, or in a listed one: both stay, in order.
  walk(std::nullopt);
  walk(AlbumRef{"72157001", "旅行"});
  EXPECT_EQ(read_json(path_of("501.json"))["albums"], json::array({a, b}));
  EXPECT_EQ(own_calls, 4);
}

// Characters XML may not hold, noncharacters and bytes that are not UTF-8
// are written as U+FFFD, so the sidecar stays well-formed and the rest of
// the text stays readable.
TEST(XmpSidecar, CharactersXmlCannotHoldBecomeTheReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Row {
    const char* label;
    std::string title, want;
  };
  // The literals are split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one. Each bad character gives one U+FFFD, not one per byte: the three-byte surrogate
  // and the two-byte cut sequence give one, the two control characters two. The tab and the
  // four-byte character in the last row are valid and must pass unchanged.
  const std::vector<Row> rows = {
      {"U+FFFE",
       "a\xEF\xBF\xBE"
       "b",
       "a" + r + "b"},
      {"U+FFFF",
       "a\xEF\xBF\xBF"
       "b",
       "a" + r + "b"},
      {"U+FDD0",
       "a\xEF\xB7\x90"
       "b",
       "a" + r + "b"},
      {"U+10FFFF",
       "a\xF4\x8F\xBF\xBF"
       "b",
       "a" + r + "b"},
      {"control character",
       "a\x01\x1b"
       "b",
       "a" + r + r + "b"},
      {"lone surrogate",
       "a\xED\xA0\x80"
       "b",
       "a" + r + "b"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + r + "b"},
      {"cut sequence",
       "a\xE3\x81"
       "b",
       "a" + r + "b"},
      {"kept as they are", "富士\t山 \xF0\x9F\x97\xBB", "富士\t山 \xF0\x9F\x97\xBB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The tags get the same text, so a bad character let through there would make the whole packet
    // fail to decode.
    const std::string text =
        xmp_sidecar(json{{"id", "1"}, {"title", row.title}, {"tags", row.title}}, nullptr);
    Exiv2::XmpData back;
    ASSERT_EQ(Exiv2::XmpParser::decode(back, text), 0) << text;
    const auto title = back.findKey(Exiv2::XmpKey("Xmp.dc.title"));
    ASSERT_NE(title, back.end());
    // A title is a set of texts by language, so the text is taken from the x-default entry. The
    // value's printed form would put a lang= prefix in front of it.
    const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&title->value());
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(alt->value_.at("x-default"), row.want);
  }
}

// The whole degrees come first, then the fraction times 60: 35.675 gives 0.675 * 60 = 40.5, so
// "35,40.5N". The sign only selects the second letter, as in -33.8688 to "33,52.128S". Trailing
// zeros are dropped, and tiny minutes are written without an exponent. For 12.99999999999 the
// minutes round to 60, which must become "13,0N" and not "12,60N".
TEST(XmpGpsCoordinate, DegreesBecomeDegreesAndMinutes) {
  struct Row {
    double degrees;
    const char* hemispheres;
    const char* expected;
  } const rows[] = {
      {35.675, "NS", "35,40.5N"},
      {-33.8688, "NS", "33,52.128S"},
      {139.7625, "EW", "139,45.75E"},
      {-70.6693, "EW", "70,40.158W"},
      {0.5, "NS", "0,30N"},
      {12.99999999999, "NS", "13,0N"},  // rounding carries into the degrees
      {-0.0000001, "EW", "0,0.000006W"},
      {45.807258, "NS", "45,48.43548N"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(xmp_gps_coordinate(r.degrees, r.hemispheres), r.expected) << r.degrees;
}

}  // namespace
}  // namespace quillaby
