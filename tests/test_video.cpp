// Videos fetched from the addresses the service's API names, and the rule
// that a fetched body is kept only when its first bytes show it is what was
// asked for (an image or a video), on every route.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "download/ahead.h"
#include "download/content_kind.h"
#include "download/process.h"
#include "download/save.h"
#include "dupstore/store.h"
#include "fake_service.h"
#include "net/policy.h"
#include "net/transfers.h"
#include "recording_gui.h"
#include "search/page_loop.h"
#include "search/video_source.h"
#include "service_test.h"
#include "test_files.h"

namespace quillaby {
namespace {

using test::names_in;
using test::read_all;

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeFile;
using test::FakeService;
using test::FakeVideo;
using test::FakeVideoSize;

// Taking ints lets a caller list values above 127 without a cast for each. Bytes are appended one
// at a time, so a zero is kept as data, where a plain string literal would be cut short at its
// first zero.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// Most significant byte first: be32(13) gives 00 00 00 0D. The top byte needs no mask because the
// shift is done on an unsigned value.
std::string be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255),
                static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)});
}

// The same four bytes in the opposite order: le32(26) gives 1A 00 00 00.
std::string le32(std::uint32_t v) {
  return bytes({static_cast<int>(v & 255), static_cast<int>((v >> 8) & 255),
                static_cast<int>((v >> 16) & 255), static_cast<int>(v >> 24)});
}

// An ISO base media file's ftyp box: major brand, minor version 0, and the
// compatible brands.
std::string ftyp(const std::string& major, const std::string& compatible) {
  // The box size counts itself: 4 bytes of size, 4 of "ftyp", 4 of major brand and 4 of minor
  // version make 16, plus the compatible brands. With "mif1heic" that is 24. `major` must be
  // exactly four characters, spaces included as in "qt  ", or the size no longer matches the box.
  return be32(static_cast<std::uint32_t>(16 + compatible.size())) + "ftyp" + major + be32(0) +
         compatible;
}

// An EBML header whose DocType is `doc_type`, then an empty Segment.
std::string ebml(const std::string& doc_type) {
  // Sizes are written in one byte with the top bit set, so "webm" (4) gives 0x84 and "matroska"
  // (8) gives 0x88. The form holds for short strings alone; a longer one would need a wider size
  // field.
  const std::string doctype =
      bytes({0x42, 0x82, 0x80 | static_cast<int>(doc_type.size())}) + doc_type;
  const std::string body = bytes({0x42, 0x86, 0x81, 0x01}) + doctype;
  // The header's size covers the four version bytes, the three bytes before the type's text, and
  // the text: 11 for "webm" (0x8B) and 15 for "matroska" (0x8F).
  return bytes({0x1A, 0x45, 0xDF, 0xA3, 0x80 | static_cast<int>(body.size())}) + body +
         bytes({0x18, 0x53, 0x80, 0x67, 0x80});
}

// MPEG transport packets of `size` bytes (188, or 192 with a time code
// first): a PAT, then a null packet.
std::string transport(std::size_t size) {
  std::string out;
  // Two packets are made so that the sync byte 0x47 comes twice, one packet length apart. A single
  // 0x47 is just the letter G, which a text can begin with too.
  for (const int pid_high : {0x40, 0x1F}) {
    std::string packet(size, '\xFF');
    // The 188-byte packet sits at the end of its slot: `at` is 0 for size 188 and 4 for size 192.
    // The sync bytes therefore fall at 0 and 188, or at 4 and 196. A size below 188 would wrap
    // around.
    const std::size_t at = size - 188;
    packet.replace(at, 4, bytes({0x47, pid_high, pid_high == 0x40 ? 0x00 : 0xFF, 0x10}));
    out += packet;
  }
  return out;
}

// One row serves two tests: the one that tells kinds by their first bytes and the one that saves a
// video of each format. A format added to the table is covered by both.
struct Sample {
  const char* name;
  std::string head;  // the file's first bytes, as the format lays them out
  ContentKind kind;
  const char* extension;  // a video's saved extension; "" for an image
};

// One small file of every accepted format, from its published layout.
std::vector<Sample> accepted_samples() {
  return {
      {"JPEG (JFIF)",
       bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}) + "JFIF" + bytes({0, 1, 1, 0, 0, 1, 0, 1, 0, 0}),
       ContentKind::jpeg, ""},
      {"JPEG (Exif)", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x16}) + "Exif" + bytes({0, 0}),
       ContentKind::jpeg, ""},
      {"PNG",
       bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) + be32(13) + "IHDR" + be32(1) +
           be32(1) + bytes({8, 2, 0, 0, 0}),
       ContentKind::png, ""},
      {"GIF89a", "GIF89a" + bytes({1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0,    0, 0, 0x2C, 0,
                                   0, 0, 0, 1, 0,    1, 0, 0,    2,    2,    0x44, 1, 0, 0x3B}),
       ContentKind::gif, ""},
      {"GIF87a", "GIF87a" + bytes({1, 0, 1, 0, 0, 0, 0}), ContentKind::gif, ""},
      {"WebP", "RIFF" + le32(26) + "WEBPVP8L" + le32(13) + bytes({0x2F, 0, 0, 0, 0}),
       ContentKind::webp, ""},
      {"HEIC", ftyp("heic", "mif1heic"), ContentKind::heif, ""},
      {"HEIF", ftyp("mif1", "mif1heic"), ContentKind::heif, ""},
      {"AVIF", ftyp("avif", "avifmif1miaf"), ContentKind::heif, ""},
      {"TIFF (little-endian)", "II" + bytes({42, 0, 8, 0, 0, 0}), ContentKind::tiff, ""},
      {"TIFF (big-endian)", "MM" + bytes({0, 42, 0, 0, 0, 8}), ContentKind::tiff, ""},
      {"MP4", ftyp("mp42", "mp42isom") + be32(8) + "mdat", ContentKind::mp4, ".mp4"},
      {"M4V, as the service's streams", ftyp("M4V ", "M4V M4A mp42isom"), ContentKind::mp4, ".mp4"},
      {"QuickTime", ftyp("qt  ", "qt  ") + be32(8) + "wide", ContentKind::quicktime, ".mov"},
      {"QuickTime without ftyp", be32(8) + "wide" + be32(8) + "mdat", ContentKind::quicktime,
       ".mov"},
      {"3GP", ftyp("3gp4", "isom3gp4"), ContentKind::threegp, ".3gp"},
      {"3G2", ftyp("3g2a", "3g2a"), ContentKind::threegp, ".3gp"},
      {"Matroska", ebml("matroska"), ContentKind::matroska, ".mkv"},
      {"WebM", ebml("webm"), ContentKind::webm, ".webm"},
      {"AVI", "RIFF" + le32(200) + "AVI LIST" + le32(180) + "hdrlavih", ContentKind::avi, ".avi"},
      {"MPEG-PS", bytes({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8, 0, 0, 1, 0xB9}),
       ContentKind::mpeg_ps, ".mpg"},
      {"MPEG-TS", transport(188), ContentKind::mpeg_ts, ".ts"},
      {"M2TS", transport(192), ContentKind::m2ts, ".m2ts"},
      {"FLV", "FLV" + bytes({1, 5, 0, 0, 0, 9, 0, 0, 0, 0}), ContentKind::flv, ".flv"},
      {"ASF / WMV",
       bytes({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62,
              0xCE, 0x6C}) +
           le32(30) + le32(0),
       ContentKind::asf, ".wmv"},
  };
}

// The digests the store at `path` holds; -1 when it cannot be read.
int digests_in(const std::string& path) {
  sqlite3* db = nullptr;
  // Stays -1 unless opening, preparing and stepping all succeed, so a caller expecting 0 also
  // proves that the store exists and has its table.
  int n = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM table1;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    // Finalizing comes before closing, since SQLite will not close a connection that still has a
    // statement open. A failed prepare leaves `st` null, which finalize accepts.
    sqlite3_finalize(st);
  }
  // Called after a failed open as well, because SQLite usually hands back a handle even then, and
  // it has to be released.
  sqlite3_close(db);
  return n;
}

TEST(ContentKind, EveryAcceptedFormatIsKnownByItsFirstBytes) {
  for (const Sample& s : accepted_samples()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(content_kind(s.head), s.kind);
    const bool video = std::string(s.extension) != "";
    // The two predicates are checked against the same flag, so for an accepted kind exactly one of
    // them must hold.
    EXPECT_EQ(is_image_kind(s.kind), !video);
    EXPECT_EQ(is_video_kind(s.kind), video);
    EXPECT_EQ(video_extension(s.kind), s.extension);
  }
}

TEST(ContentKind, WhatIsNeitherIsRefused) {
  // Several rows are near misses that share their beginning with an accepted format. The "GET"
  // text has 0x47 first but an 'x' at offsets 188 and 196, the RIFF names WAVE, the ftyp box
  // claims 16 bytes and ends after 8, before any brand, and the JPEG marker stops after two bytes.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"empty", ""},
      {"HTML", "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Flickr</title>"},
      {"HTML after white space", "\r\n  <html><body>sign in</body></html>"},
      {"JSON", R"({"stat":"fail","code":1,"message":"Photo not found"})"},
      {"JSONP", R"(jsonFlickrApi({"stat":"fail"}))"},
      {"XML", "<?xml version=\"1.0\" encoding=\"utf-8\" ?><rsp stat=\"fail\"></rsp>"},
      {"text", "Forbidden"},
      {"text starting with the transport sync byte", "GET / HTTP/1.1\r\n" + std::string(300, 'x')},
      {"a RIFF of another kind", "RIFF" + le32(100) + "WAVEfmt "},
      {"an ftyp box cut short", be32(16) + "ftyp"},
      {"half a JPEG marker", bytes({0xFF, 0xD8})},
  };
  for (const auto& [name, head] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(content_kind(head), ContentKind::other);
  }
}

// Real files written by ImageMagick (installed with the build's
// dependencies) are told as the layouts above are.
TEST(ContentKind, ImagesWrittenByImageMagick) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("qb_magick_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::pair<std::string, ContentKind>> rows = {
      {"jpg", ContentKind::jpeg},  {"png", ContentKind::png},  {"gif", ContentKind::gif},
      {"webp", ContentKind::webp}, {"tif", ContentKind::tiff},
  };
  for (const auto& [extension, kind] : rows) {
    SCOPED_TRACE(extension);
    const std::string out = (dir / ("tiny." + extension)).string();
    // An ASSERT, not an EXPECT: if the converter fails there is no file whose first bytes could be
    // judged, and the next check would only mislead.
    ASSERT_EQ(run_process("convert", {"-size", "4x4", "xc:red", out}), 0);
    EXPECT_EQ(content_kind(read_head(out)), kind);
  }
  fs::remove_all(dir);
}

// ------------------------------------------------------------ the answers

json sizes_answer(const std::vector<json>& entries) {
  // Builds {"sizes": {"size": [...]}, "stat": "ok"}. The entries come from a vector, so having
  // none still gives an empty array and not a missing member.
  return {{"sizes", {{"size", entries}}}, {"stat", "ok"}};
}

// Width and height are json values because the rows need both text ("640") and numbers (1920), as
// well as blanks. The label is built into `source`, which lets the test work out the expected
// address from the label alone.
json video_entry(const std::string& label, json width, json height) {
  return {{"label", label},
          {"width", std::move(width)},
          {"height", std::move(height)},
          {"source", "https://www.flickr.com/photos/x/1/play/" + label + "/s/"},
          {"url", "https://www.flickr.com/photos/x/1/"},
          {"media", "video"}};
}

TEST(VideoSource, TheBestVideoEntryOfGetSizes) {
  // Has the largest dimensions of all the entries, 4000 by 3000, so a choice made by size without
  // looking at `media` would take it.
  const json still = {{"label", "Original"},
                      {"width", "4000"},
                      {"height", "3000"},
                      {"source", "https://live.staticflickr.com/1/1_o.jpg"},
                      {"media", "photo"}};
  // Its media is "video" like the real streams, so `media` alone is not enough to rule it out: the
  // address is that of a player, and the rows expect it to be passed over even when nothing else
  // is left.
  const json player = {{"label", "Video Player"},
                       {"width", "640"},
                       {"height", "360"},
                       {"source", "https://www.flickr.com/apps/video/stewart.swf?v=1"},
                       {"media", "video"}};
  struct Row {
    const char* name;
    std::vector<json> entries;
    std::optional<std::string> label;  // of the entry whose source is taken
  };
  // Known labels go by rank and not by size: "100" has no size and still beats "4k" at 3840 by
  // 2160. When no label is known the area decides: "c" with 1920 x 1080 = 2073600 beats "a" with
  // 640 x 360 = 230400, and "b", without a size, loses to both.
  const std::vector<Row> rows = {
      {"2016 labels: HD MP4 over Site MP4 and Mobile MP4",
       {still, player, video_entry("Site MP4", "640", "360"),
        video_entry("Mobile MP4", "480", "360"), video_entry("HD MP4", "1282", "720")},
       "HD MP4"},
      {"Video Original before everything",
       {player, video_entry("Video Original", "1280", "720"), video_entry("1080p", 1920, 1080)},
       "Video Original"},
      {"2025 labels, unsorted, some without a size",
       {player, video_entry("appletv", "", ""), video_entry("700", "", ""),
        video_entry("360p", "640", "360"), video_entry("720p", "1280", "720"),
        video_entry("288p", "512", "288")},
       "720p"},
      {"an unknown label after the known ones",
       {video_entry("4k", 3840, 2160), video_entry("100", "", "")},
       "100"},
      {"unknown labels by width times height",
       {video_entry("a", "640", "360"), video_entry("b", "", ""), video_entry("c", 1920, 1080)},
       "c"},
      {"only the player and stills", {still, player}, std::nullopt},
      {"no entries", {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto source = best_video_size(sizes_answer(r.entries));
    if (!r.label) {
      EXPECT_EQ(source, std::nullopt);
      continue;
    }
    EXPECT_EQ(source, "https://www.flickr.com/photos/x/1/play/" + *r.label + "/s/");
  }
  // A refusal is no getSizes answer.
  EXPECT_THROW(best_video_size(json{{"stat", "fail"}, {"code", 1}}), ParseError);
}

TEST(VideoSource, TheBestStreamOfGetStreamInfo) {
  const auto answer = [](std::vector<std::pair<std::string, std::string>> streams) {
    // Started as an array so that no streams gives [], where a default json value would be null.
    json list = json::array();
    for (const auto& [type, address] : streams)
      list.push_back({{"type", type}, {"_content", address}});
    return json{{"streams", {{"stream", list}}}, {"stat", "ok"}};
  };
  // The original wins over 1080p although it is listed before it, so the choice follows neither
  // list order nor the number in the type.
  EXPECT_EQ(best_video_stream(answer({{"300", "a"}, {"720p", "b"}, {"orig", "c"}, {"1080p", "d"}})),
            "c");
  EXPECT_EQ(best_video_stream(answer({{"288p", "a"}, {"700", "b"}, {"360p", "c"}})), "c");
  // Unlike getSizes, where an unknown label can still be chosen by its area, a stream of unknown
  // type is not taken. These entries carry no width or height to compare.
  EXPECT_EQ(best_video_stream(answer({{"mystery", "a"}})), std::nullopt);
  EXPECT_EQ(best_video_stream(answer({})), std::nullopt);
}

// ------------------------------------------------------- through a search

FakeFile body_of(std::string bytes) {
  // The type is video/mp4 whatever the bytes are. A QuickTime body served this way is still
  // expected under .mov, which shows that the name follows the first bytes and not the header.
  FakeFile f;
  f.body = std::move(bytes);
  f.content_type = "video/mp4";
  return f;
}

// A video body of about 20 KB beginning with `head`, unlike any other.
std::string video_body(const std::string& head, char fill) {
  // The fill character marks the body. Rows that offer several videos give each its own letter, so
  // comparing the saved bytes shows which address was fetched.
  return head + std::string(20000, fill);
}

class VideoSearchTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture sets up first, and this one's choices are then laid over its settings and
    // window.
    ServiceTest::SetUp();
    // With one connection files are fetched one after the other, so tests can compare the order of
    // requests exactly.
    settings().connections = 1;
    gui.set_mode(Mode::search);
  }
  // Runs a whole search over one page holding a single photo marked as a video. The service must
  // already know the video's answers, and the log and files can be checked once this returns.
  void search_for_video(const std::string& id) {
    service.set_page(1, {1, {test::fake_photo(id, {{"media", "video"}})}});
    flicker_main_loop("cat", "cat", gui);
  }
  // Cuts out the text between "method=" (7 characters, hence at + 7) and the next '&', in the
  // order of asking. Each target must hold "method="; if no '&' follows, the length runs past the
  // end and substr stops there.
  std::vector<std::string> methods_asked() const {
    std::vector<std::string> out;
    for (const auto& t : service.search_targets()) {
      const auto at = t.find("method=");
      out.push_back(t.substr(at + 7, t.find('&', at) - at - 7));
    }
    return out;
  }
};

TEST_F(VideoSearchTest, TheBestAddressTheServiceNamesIsFetchedOnEveryRoute) {
  // Two different containers are used so that the saved extension, .mp4 or .mov, shows which body
  // arrived.
  const std::string mp4 = ftyp("M4V ", "M4V mp42isom");
  const std::string mov = ftyp("qt  ", "qt  ");
  struct Row {
    const char* name;
    FakeVideo video;
    std::string saved_as;
    std::string body;
    std::string logged;  // the address named by the download line
    std::vector<std::string> methods;
  };
  const std::string base = "/photos/example/5/play/";
  // Each row lists the exact calls expected. getStreamInfo appears in the last one alone, where
  // getSizes has no video to offer, so it must not be asked when getSizes has already given an
  // address.
  const std::vector<Row> rows = {
      {"getSizes offers Site MP4 and HD MP4: HD, the redirect followed",
       {"sec5",
        "orig5",
        {{"Site MP4", "site", "640", "360", body_of(video_body(mp4, 's'))},
         {"HD MP4", "hd", "1282", "720", body_of(video_body(mp4, 'h'))},
         {"Mobile MP4", "mobile", "480", "360", body_of(video_body(mp4, 'm'))}},
        {}},
       "5.mp4",
       video_body(mp4, 'h'),
       base + "hd/sec5/",
       {"flickr.photos.search", "flickr.photos.getSizes"}},
      {"Video Original in its own container",
       {"sec5",
        "orig5",
        {{"720p", "720p", "1280", "720", body_of(video_body(mp4, '7'))},
         {"Video Original", "orig", "1280", "720", body_of(video_body(mov, 'o'))}},
        {}},
       "5.mov",
       video_body(mov, 'o'),
       base + "orig/orig5/",
       {"flickr.photos.search", "flickr.photos.getSizes"}},
      {"only getStreamInfo offers the video",
       {"sec5",
        "",
        {},
        {{"360p", body_of(video_body(mp4, '3'))},
         {"orig", body_of(video_body(mp4, 'o'))},
         {"700", body_of(video_body(mp4, '7'))}}},
       "5.mp4",
       video_body(mp4, 'o'),
       "/stream/5/orig",
       {"flickr.photos.search", "flickr.photos.getSizes", "flickr.video.getStreamInfo"}},
  };
  // Both download paths must give the same file, log line and calls, so each row is run through
  // each.
  for (const long long wget_flag : {0, 1}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (wget_flag == 1 ? ", through wget" : ""));
      service.reset();
      gui.clear();
      // Rows reuse photo 5, and a video already saved under its id is skipped, so the directory
      // must be emptied before each run.
      fs::remove_all(dir);
      fs::create_directories(dir);
      settings().wget_flag = wget_flag;
      service.add_video("5", r.video);
      search_for_video("5");
      EXPECT_EQ(names_in(dir), std::vector<std::string>{r.saved_as});
      EXPECT_EQ(read_all(path_of(r.saved_as)), r.body);
      // The line names the address as the API gave it, not the one a redirect led to.
      EXPECT_TRUE(gui.has_line(service.url(r.logged) + "をダウンロードします。"));
      EXPECT_EQ(methods_asked(), r.methods);
      for (const auto& t : service.file_targets())
        EXPECT_EQ(t.find("video_download.gne"), std::string::npos);
      EXPECT_EQ(gui.error_reports(), 0);
      EXPECT_TRUE(gui.error_lines().empty());
    }
  }
  // getStreamInfo was asked with the photo's secret.
  const auto targets = service.search_targets();
  // The service is reset before each row, so these targets belong to the last row run. The row
  // that needs getStreamInfo must therefore stay last in the table.
  EXPECT_NE(targets.back().find("&photo_id=5&secret=sec5"), std::string::npos) << targets.back();
}

TEST_F(VideoSearchTest, AVideoSavedUnderEitherNameIsSkippedWithoutARequest) {
  for (const std::string name : {"6.mp4", "6.mov", "6.avi"}) {
    SCOPED_TRACE(name);
    service.reset();
    gui.clear();
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The content is no video at all: the name alone is enough for the file to count as saved.
    std::ofstream(path_of(name)) << "saved before";
    // The video is on offer, so without the skip it would be looked up and requested, and the
    // checks below would fail.
    service.add_video("6",
                      {"sec6", "", {{"720p", "720p", "", "", body_of(video_body("x", 'x'))}}, {}});
    search_for_video("6");
    EXPECT_TRUE(gui.has_line(path_of(name) + "重複をスルーします。"));
    // The search is the one call made: the check for a saved file comes before the address is
    // looked up, not just before the download.
    EXPECT_EQ(methods_asked(), std::vector<std::string>{"flickr.photos.search"});
    EXPECT_TRUE(service.file_targets().empty());
  }
}

TEST_F(VideoSearchTest, StopWhileTheAddressIsAskedForFetchesNothing) {
  // getSizes has nothing and getStreamInfo has a stream, so a run that missed the Stop would go on
  // to a second look-up and then to a download.
  service.add_video("12", {"sec12", "", {}, {{"orig", body_of(video_body("x", 'x'))}}});
  service.on_request([](const std::string& target) {
    if (target.find("method=flickr.photos.getSizes") != std::string::npos) stop_run();
  });
  search_for_video("12");
  EXPECT_EQ(methods_asked(),
            (std::vector<std::string>{"flickr.photos.search", "flickr.photos.getSizes"}));
  EXPECT_TRUE(service.file_targets().empty());
  EXPECT_TRUE(names_in(dir).empty());
  // The download line must not appear either, as it would tell the user of a transfer that never
  // began.
  for (const auto& line : gui.lines())
    EXPECT_EQ(line.find("をダウンロードします。"), std::string::npos);
}

TEST_F(VideoSearchTest, EveryRouteAnsweringHtmlKeepsNothingAndReportsOnce) {
  settings().hash_sqlite = 1;
  store_options().path = path_of("hash.db");
  // The table has to exist beforehand: digests_in gives 0 for an empty store but -1 for one it
  // cannot read, so the check for 0 below depends on this.
  create_store(store_options().path);
  FakeFile html;
  html.content_type = "text/html; charset=utf-8";
  html.body = "<!DOCTYPE html><html><body>" + std::string(30000, ' ') + "</body></html>";
  for (const long long wget_flag : {0, 1}) {
    SCOPED_TRACE(wget_flag);
    service.reset();
    gui.clear();
    settings().wget_flag = wget_flag;
    // With both look-ups answered by a page, the run falls back to the web site's address, which
    // gives a page too. That last address is the one the single error line names.
    service.set_method_file("flickr.photos.getSizes", html);
    service.set_method_file("flickr.video.getStreamInfo", html);
    service.add_file("/video_download.gne?id=7", html);
    search_for_video("7");
    // The store itself is all that is left, so neither the page nor a partly written file stays
    // behind.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"hash.db"});
    EXPECT_EQ(digests_in(path_of("hash.db")), 0);
    EXPECT_EQ(gui.error_lines(), std::vector<std::string>{service.url("/video_download.gne?id=7") +
                                                          ":動画ではないので保存しません。"});
    EXPECT_EQ(gui.error_reports(), 0);
  }
  // The options outlive this test and point into its directory, so they are put back before
  // another test can use them.
  store_options() = {};
}

TEST_F(VideoSearchTest, AnHtmlPageForAnImageNeverReachesTheStore) {
  settings().hash_sqlite = 1;
  settings()._o = 1;
  store_options().path = path_of("hash.db");
  create_store(store_options().path);
  FakeFile html;
  html.content_type = "image/jpeg";  // the type does not decide
  html.body = "<!DOCTYPE html><html>" + std::string(30000, 'x') + "</html>";
  service.add_file("/img/8_o.jpg", html);
  // A real image comes after the refused page, to show that the refusal does not end the search
  // and that the store does take digests in this setup.
  service.add_image("/img/9_o.jpg", 6000);
  service.set_page(1, {2,
                       {test::fake_photo("8", {{"url_o", service.url("/img/8_o.jpg")}}),
                        test::fake_photo("9", {{"url_o", service.url("/img/9_o.jpg")}})}});
  flicker_main_loop("cat", "cat", gui);
  store_options() = {};
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"9_o.jpg", "hash.db"}));
  EXPECT_EQ(gui.error_lines(), std::vector<std::string>{service.url("/img/8_o.jpg") +
                                                        ":画像ではないので保存しません。"});
  EXPECT_EQ(digests_in(path_of("hash.db")), 1);  // the real image's only
}

TEST_F(VideoSearchTest, EveryAcceptedVideoFormatIsSavedUnderItsExtension) {
  for (const Sample& s : accepted_samples()) {
    // Image rows are left out: they have no video extension to be saved under.
    if (std::string(s.extension).empty()) continue;
    SCOPED_TRACE(s.name);
    service.reset();
    service.add_file("/v", body_of(s.head));
    const std::string url = service.url("/v");
    // The call is given the id "10" without an extension. The full name is known once the body's
    // first bytes are, and comes back in r.path.
    const SaveResult r = down_main(video_file(url, "10", ""), gui);
    EXPECT_TRUE(r.kept);
    EXPECT_EQ(r.path, path_of(std::string("10") + s.extension));
    EXPECT_EQ(read_all(path_of(std::string("10") + s.extension)), s.head);
    // Told as a video's file, so that a window shows no picture of it.
    const auto told = gui.events<FileEvent>();
    // Guards the back() calls below, which are undefined on an empty list. Events are not cleared
    // between samples, so the last one is the one of this row.
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().kind, FileEvent::Kind::saved);
    EXPECT_TRUE(told.back().video);
    // Several samples share a name: 3GP and 3G2 both become 10.3gp. Removing the file keeps one
    // row from meeting the file of the one before.
    fs::remove(r.path);
  }
  EXPECT_TRUE(gui.error_lines().empty());
}

// ------------------------------------------- asked for ahead of its turn

// A page of three files, video 5 between two images: the first image's
// answer is held until the test lets it go, so that while it is in flight
// the video's address can only have been asked for ahead of its turn.
class AheadVideoTest : public VideoSearchTest {
 protected:
  // getSizes names the video's address; getSizes fails for good and
  // getStreamInfo offers nothing (the web site's address is fetched); or
  // only getStreamInfo names one.
  enum class Sizes { offered, failing, streams_only };

  // Resets the service and rebuilds `files`, so it must run before a SaveAhead is made over them,
  // and any release of the held image must come after it. The bodies are filled with 'v', 's' or
  // 'w' according to the route, so the saved file shows which one was taken.
  void describe(Sizes sizes) {
    service.reset();
    FakeFile first;
    first.size = 30000;
    first.hold = "/img/1_o.jpg";
    service.add_file("/img/1_o.jpg", first);
    service.add_image("/img/2_o.jpg", 25000);
    if (sizes == Sizes::offered) {
      service.add_video(
          "5", {"sec5",
                "",
                {{"720p", "720p", "", "", body_of(video_body(ftyp("M4V ", "M4V mp42isom"), 'v'))}},
                {}});
    } else if (sizes == Sizes::streams_only) {
      service.add_video(
          "5",
          {"sec5", "", {}, {{"orig", body_of(video_body(ftyp("M4V ", "M4V mp42isom"), 's'))}}});
    } else {
      FakeFile busy;
      busy.status = 500;
      busy.body = "busy";
      // No video is registered here, so getStreamInfo has nothing to offer once getSizes has
      // failed, and the body is served at the web site's address alone.
      service.set_method_file("flickr.photos.getSizes", busy);
      service.add_file("/video_download.gne?id=5",
                       body_of(video_body(ftyp("M4V ", "M4V mp42isom"), 'w')));
    }
    files = {image_file(service.url("/img/1_o.jpg"), {}, ""),
             video_file(video_address("5"), "5", ""),
             image_file(service.url("/img/2_o.jpg"), {}, "")};
    // Index 1 is the video. It starts with the web site's address, and this callback looks for a
    // better one when the file is due or is fetched ahead.
    files[1].resolve = [](Gui& g) { return video_download_address("5", "sec5", g); };
  }

  // Time stands still until a test changes `now`, which is read anew at each call. The function
  // holds `this`, so it must not be used after the fixture is gone.
  AddressFreshness clock() {
    AddressFreshness f;
    f.now = [this] { return now; };
    return f;
  }

  // Saves the files in order as the page loop does, fetching ahead before
  // each; `before_turn` runs before file k's turn.
  void save_all(SaveAhead& ahead, const std::function<void(std::size_t)>& before_turn = {}) {
    for (std::size_t k = 0; k < files.size(); ++k) {
      // An empty std::function throws when called, so the default has to be tested for.
      if (before_turn) before_turn(k);
      ahead.fetch_ahead(gui);
      ahead.save(k, gui);
    }
  }

  // The log and the files of the same page saved one file after the other,
  // each video asking for its address in its own turn.
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> one_at_a_time(
      Sizes sizes) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    describe(sizes);
    // The first image is held by describe, and with no one else to let it go the plain download
    // below would wait for it. It has to be released after describe, which resets the service.
    service.release("/img/1_o.jpg");
    gui.clear();
    for (const FileToSave& f : files) down_main(f, gui);
    return {gui.lines(), contents()};
  }

  // Maps each name to its bytes, so one comparison covers missing files, extra files and wrong
  // content.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    for (const auto& name : names_in(dir)) out[name] = read_all(path_of(name));
    return out;
  }

  long long asked(const std::string& method) const {
    const auto m = methods_asked();
    return std::count(m.begin(), m.end(), method);
  }

  std::vector<FileToSave> files;
  // Starts at the clock's zero point. Only differences matter, so rows of one test may go on
  // adding to it without resetting it.
  AddressFreshness::Clock::time_point now{};
};

TEST_F(AheadVideoTest, AVideoAmongTheNextFilesIsAskedForWhileEarlierTransfersRun) {
  // One retry means two requests: the failing look-up is expected to ask getSizes twice, the
  // working one once.
  settings().retries = 1;  // the failing look-up logs a retry line too
  for (const Sizes sizes : {Sizes::offered, Sizes::failing}) {
    const auto [reference_lines, reference_files] = one_at_a_time(sizes);
    // The reference run did what the row is about.
    ASSERT_EQ(reference_files.size(), 3u);
    // The window was cleared within the reference run, so this counts that run alone. The failed
    // look-up is reported once, not once for each attempt.
    EXPECT_EQ(gui.error_reports(), sizes == Sizes::failing ? 1 : 0);
    // With one connection the held image takes up the only one, and the look-up must still go
    // ahead. With three, the video and the last image can be transferred ahead as well.
    for (const std::size_t connections : {1u, 3u}) {
      SCOPED_TRACE(std::string(sizes == Sizes::offered ? "offered" : "failing") + ", " +
                   std::to_string(connections) + " connections");
      fs::remove_all(dir);
      fs::create_directories(dir);
      // Needed again for each run: it clears the counted requests and holds the first image anew,
      // after the reference run had released it.
      describe(sizes);
      gui.clear();
      {
        SaveAhead ahead(files, connections, net_policy(settings()), run_stop_token(), clock());
        // The look-up is finished when this returns, as the counts just below show, while the
        // first image is still being transferred.
        ahead.fetch_ahead(gui);
        // The first image is still held, yet the video's address was asked
        // for, and nothing of it is told before the image's turn.
        const auto finished = service.finished();
        EXPECT_EQ(std::find(finished.begin(), finished.end(), "/img/1_o.jpg"), finished.end());
        EXPECT_EQ(asked("flickr.photos.getSizes"), sizes == Sizes::failing ? 2 : 1);
        EXPECT_TRUE(gui.lines().empty());
        // Must come before the saves, since the first of them waits for this image.
        service.release("/img/1_o.jpg");
        save_all(ahead);
      }
      // Fetching ahead must not show in the log: the same lines in the same order as when the
      // files are saved one by one, the retry line of the failing look-up included.
      EXPECT_EQ(gui.lines(), reference_lines);
      EXPECT_EQ(contents(), reference_files);
      EXPECT_EQ(gui.error_reports(), sizes == Sizes::failing ? 1 : 0);
      // Asked once, however far ahead.
      EXPECT_EQ(asked("flickr.photos.getSizes"), sizes == Sizes::failing ? 2 : 1);
    }
  }
}

TEST_F(AheadVideoTest, AnAddressAskedForTooEarlyIsAskedForAgain) {
  struct Row {
    const char* name;
    std::chrono::seconds waited;  // between the asking ahead and the video's start
    bool started_ahead;           // false: its transfer starts in its turn
    long long asked;
  };
  // The limit lies between 60 and 61 seconds: at 60 the address is used as it is, at 61 it is
  // asked for a second time. The 61-second rows differ in where the transfer starts, as the age
  // must be checked in both places.
  const std::vector<Row> rows = {
      {"a minute: still fresh", std::chrono::seconds(60), true, 1},
      {"past a minute, started ahead", std::chrono::seconds(61), true, 2},
      {"past a minute, started in its turn", std::chrono::seconds(61), false, 2},
      {"an hour, started in its turn", std::chrono::hours(1), false, 2},
  };
  const auto [reference_lines, reference_files] = one_at_a_time(Sizes::offered);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    describe(Sizes::offered);
    gui.clear();
    {
      // One connection: the video is asked for while the first image
      // transfers, and starts only once that image is saved.
      SaveAhead ahead(files, 1, net_policy(settings()), run_stop_token(), clock());
      ahead.fetch_ahead(gui);
      ASSERT_EQ(asked("flickr.photos.getSizes"), 1);
      service.release("/img/1_o.jpg");
      // The clock is moved after the address was given and before the video can start, which is
      // what makes the address old.
      now += r.waited;
      ahead.save(0, gui);
      // Image 1 is saved by now and its connection free, so this call starts the video ahead.
      // Without it the video starts inside save(1).
      if (r.started_ahead) ahead.fetch_ahead(gui);
      ahead.save(1, gui);
      ahead.fetch_ahead(gui);
      ahead.save(2, gui);
    }
    EXPECT_EQ(asked("flickr.photos.getSizes"), r.asked);
    // The second asking leaves no trace in the log: the lines equal those of a run that asked
    // once.
    EXPECT_EQ(gui.lines(), reference_lines);
    EXPECT_EQ(contents(), reference_files);
  }
}

TEST_F(AheadVideoTest, StopWhileTheAddressIsAskedForAheadFetchesNoVideo) {
  // In this setup getStreamInfo would name a good address after getSizes, so the missing video can
  // only be due to the Stop.
  describe(Sizes::streams_only);
  service.on_request([](const std::string& target) {
    if (target.find("method=flickr.photos.getSizes") != std::string::npos) stop_run();
  });
  {
    SaveAhead ahead(files, 3, net_policy(settings()), run_stop_token(), clock());
    ahead.fetch_ahead(gui);
    EXPECT_TRUE(run_stopped());
    // The image in flight before Stop is still saved; the video, whose
    // asking Stop ended, is not fetched.
    service.release("/img/1_o.jpg");
    ahead.save(0, gui);
    ahead.save(1, gui);
  }
  // The third file is absent too: after Stop no new transfer is started, even with connections to
  // spare.
  EXPECT_EQ(service.file_targets(), std::vector<std::string>{"/img/1_o.jpg"});
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"1_o.jpg"});
  EXPECT_EQ(gui.lines(),
            std::vector<std::string>{service.url("/img/1_o.jpg") + "をダウンロードします。"});
}

// ------------------------------------------------------ the largest sizes

TEST(LargestSizes, MaxSizeTakesTheLargestOffered) {
  struct Row {
    const char* name;
    std::vector<std::string> members;
    std::string taken;
  };
  // The members are listed out of order, so neither the first nor the last one is right by chance.
  // Together the rows fix the ranking url_o, 6k, 5k, 4k, 3k, k.
  const std::vector<Row> rows = {
      {"6k without url_o", {"url_m", "url_k", "url_3k", "url_6k", "url_h"}, "url_6k"},
      {"url_o first", {"url_6k", "url_o", "url_5k"}, "url_o"},
      {"5k over 4k and 3k", {"url_3k", "url_4k", "url_5k"}, "url_5k"},
      {"4k over 3k", {"url_3k", "url_4k", "url_k"}, "url_4k"},
      {"3k over k", {"url_k", "url_3k"}, "url_3k"},
      {"k when no larger", {"url_h", "url_k"}, "url_k"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    json photo = {{"id", "1"}};
    for (const auto& m : r.members) photo[m] = "https://x/" + m + ".jpg";
    const auto taken = max_size_sub(photo);
    // The result is optional and is dereferenced below, so the test must end here if nothing was
    // chosen.
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, r.taken);
    EXPECT_EQ(taken->second, "https://x/" + r.taken + ".jpg");
  }
}

TEST_F(VideoSearchTest, LargerSizeFlagsSaveAfterUrlKAndAreAskedFor) {
  Settings& s = settings();
  s._k = 1;
  s._3k = 1;
  s._6k = 1;
  json photo = test::fake_photo("11");
  // Four sizes are offered, from large to small. The 4k one is not among the settings turned on
  // above and must be left out, and the others must be saved from small to large.
  for (const char* size : {"6k", "4k", "3k", "k"}) {
    const std::string target = std::string("/img/11_") + size + ".jpg";
    service.add_image(target, 5000);
    photo[std::string("url_") + size] = service.url(target);
  }
  service.set_page(1, {1, {photo}});
  flicker_main_loop("cat", "cat", gui);
  EXPECT_EQ(service.file_targets(),
            (std::vector<std::string>{"/img/11_k.jpg", "/img/11_3k.jpg", "/img/11_6k.jpg"}));
  // The request names 4k and 5k as well, although neither is saved in this run.
  EXPECT_NE(service.search_targets().front().find("url_k,media,url_3k,url_4k,url_5k,url_6k&page="),
            std::string::npos);
}

// A 429 from the image host: half the connections to it for a minute from
// the last such answer, logged once however many come, the whole number
// after it.
TEST_F(VideoSearchTest, ImageHost429HalvesItsConnectionsForAMinute) {
  using namespace std::chrono_literals;
  service.reset();
  settings().retries = 4;
  std::vector<FileToSave> files;
  for (int k = 1; k <= 9; ++k) {
    const std::string target = "/img/" + std::to_string(k) + "_o.jpg";
    FakeFile f;
    // Each file has its own size, 4001 for the first up to 4009 for the ninth, so the final check
    // can tell them apart.
    f.size = 4000 + k;
    // Files 2 to 9 wait until the test releases them, which makes the number in flight
    // predictable. The first is not held, so its 429 and its retry run through at once.
    if (k >= 2) f.hold = target;
    service.add_file(target, f);
    files.push_back(image_file(service.url(target), {}, ""));
  }
  FakeFile busy;
  busy.status = 429;
  busy.headers = {{"Retry-After", "0"}};
  // The scripted answer is given once, ahead of the real file. Files 1, 5 and 9 are placed so that
  // one 429 starts the slowdown, one falls within it and one comes after it has ended.
  service.script("/img/1_o.jpg", {busy});
  service.script("/img/5_o.jpg", {busy});
  service.script("/img/9_o.jpg", {busy});
  BusyHostSlowdown slowdown;
  auto now = BusyHostSlowdown::Clock::time_point{} + 1000s;
  // The clock moves only where the test adds to `now`, so the minute is measured without waiting
  // for it.
  slowdown.now = [&] { return now; };
  BusyHosts busy_hosts(slowdown);
  // Two is half of the four connections asked for below. The text goes through tr, as the
  // program's own line must, so the two match in whichever language is set.
  const std::string line = tr("{1}が混み合っているため、1分間 同時取得を{2}本に減らします。",
                              std::string("127.0.0.1"), std::string("2"));
  const auto told = [&] {
    const auto lines = gui.lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  Transfers& in_flight = thread_transfers();
  gui.clear();
  {
    SaveAhead ahead(files, 4, net_policy(settings()), run_stop_token(), {}, &busy_hosts);
    ahead.fetch_ahead(gui);
    EXPECT_EQ(in_flight.size(), 4u);
    ahead.save(0, gui);  // its 429 is answered, retried, saved
    EXPECT_EQ(told(), 1);
    std::size_t most = 0;
    // At k = 1 files 2, 3 and 4 are still in flight from before the slowdown, as running transfers
    // are not cut off. Saving file 2 leaves two, and from k = 2 on a new one may start only when
    // another has ended.
    for (std::size_t k = 1; k < 5; ++k) {
      now += 10s;
      ahead.fetch_ahead(gui);
      most = std::max(most, in_flight.size());
      if (k >= 2) {
        EXPECT_LE(in_flight.size(), 2u) << k;
      }
      // Removing the service's base address from the URL leaves the target, such as
      // "/img/2_o.jpg", under which the file is held.
      service.release(files[k].url.substr(service.base().size()));
      ahead.save(k, gui);
    }
    // The 429 of file 5 came within the minute: renewed, not told again.
    EXPECT_EQ(told(), 1);
    EXPECT_LE(most, 3u);  // the three started before the first 429 was seen
    now += 30s;           // 40 s since the first 429, less than a minute since the second
    service.release("/img/5_o.jpg");
    ahead.fetch_ahead(gui);
    EXPECT_LE(in_flight.size(), 2u);
    now += 31s;  // a minute after the last 429
    ahead.fetch_ahead(gui);
    // All four connections are in use again, now for files 6 to 9. File 9 is thereby requested,
    // and its 429 begins a new slowdown.
    EXPECT_EQ(in_flight.size(), 4u);
    for (std::size_t k = 5; k < files.size(); ++k) {
      service.release(files[k].url.substr(service.base().size()));
      ahead.fetch_ahead(gui);
      ahead.save(k, gui);
    }
  }
  // File 9's 429 came more than a minute after the line: told again.
  EXPECT_EQ(told(), 2);
  // Index k is file k + 1, whose size is 4000 + (k + 1). The files answered with a 429 must be
  // complete as well.
  for (std::size_t k = 0; k < files.size(); ++k)
    EXPECT_EQ(fs::file_size(files[k].hozon_path), 4001u + k) << k;
}

// The search's next page finds the host still slowed, and does not tell it
// again within the minute.
TEST_F(VideoSearchTest, ImageHostSlowedOnThePagesAfterIts429) {
  using namespace std::chrono_literals;
  service.reset();
  settings().retries = 4;
  FakeFile busy;
  busy.status = 429;
  busy.headers = {{"Retry-After", "0"}};
  // Registers the files on the service and returns them as one page's list. Each is answered with
  // a 429 first, so later pages keep renewing the slowdown.
  const auto page = [&](int first, int last) {
    std::vector<FileToSave> files;
    for (int k = first; k <= last; ++k) {
      const std::string target = "/img/" + std::to_string(k) + "_o.jpg";
      FakeFile f;
      f.size = 4000 + k;
      service.add_file(target, f);
      service.script(target, {busy});
      files.push_back(image_file(service.url(target), {}, ""));
    }
    return files;
  };
  BusyHostSlowdown slowdown;
  auto now = BusyHostSlowdown::Clock::time_point{} + 1000s;
  slowdown.now = [&] { return now; };
  // Lives outside run_page and is handed to each page's SaveAhead, which is how the slowdown
  // passes from one page to the next.
  BusyHosts busy_hosts(slowdown);
  const auto run_page = [&](const std::vector<FileToSave>& files) {
    SaveAhead ahead(files, 4, net_policy(settings()), run_stop_token(), {}, &busy_hosts);
    std::size_t most = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
      ahead.fetch_ahead(gui);
      // Read straight after fetch_ahead, when new transfers have been started and none has yet
      // been taken off by a save.
      most = std::max(most, thread_transfers().size());
      ahead.save(k, gui);
      // Seven files at 5 seconds each come to 35 seconds, so both pages fall within a minute of
      // the first 429.
      now += 5s;
    }
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f.hozon_path)) << f.hozon_path;
    return most;
  };
  gui.clear();
  EXPECT_EQ(run_page(page(1, 1)), 1u);
  // Six files and four connections would allow four at once; two is the halved number, and it must
  // hold from the page's very first fetch.
  EXPECT_LE(run_page(page(2, 7)), 2u);
  const std::string line = tr("{1}が混み合っているため、1分間 同時取得を{2}本に減らします。",
                              std::string("127.0.0.1"), std::string("2"));
  const auto lines = gui.lines();
  // Seven 429 answers over two pages give one line: the later ones extend the slowdown without
  // telling it again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
}

}  // namespace
}  // namespace quillaby
