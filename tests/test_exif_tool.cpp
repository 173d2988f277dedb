// The exif_write.exe tool itself: what it writes, read back with exiftool;
// that only metadata changes; and that files it refuses stay byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "download/process.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stream-buffer iterators copy each byte as it is, NULs and whitespace included. A file that
// cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is destroyed at the end of the statement, so the data is flushed and the file
// closed before a caller starts the tool on it. What the file held before is replaced.
void write_bytes(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Everything from the first start-of-scan marker on: the image data, which
// writing metadata must leave alone.
std::string image_data(const std::string& jpeg) {
  // A JPEG opens with a two-byte start-of-image marker that has no length, so the walk begins at
  // 2. Each segment after it is 0xFF, a marker byte and a big-endian length that counts its own
  // two bytes but not the marker's. With length bytes 00 10 the length is 16 and the position
  // moves by 18, from 2 to 20.
  size_t pos = 2;
  // Four bytes must remain, because the last one read is at pos + 3. A length that points past the
  // end therefore stops the loop instead of reading outside the string.
  while (pos + 4 <= jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
    if (marker == 0xDA) return jpeg.substr(pos);
    pos += 2 + ((static_cast<unsigned char>(jpeg[pos + 2]) << 8) |
                static_cast<unsigned char>(jpeg[pos + 3]));
  }
  // This marks the test as failed but does not end it. The caller goes on with an empty string, so
  // two files without the marker would compare equal and only this line would show it.
  ADD_FAILURE() << "no start-of-scan marker";
  return {};
}

// exiftool prints a list tag with several values as a JSON array, but one with a single value as a
// plain string. Both become a vector here, so one keyword and many are compared the same way. A
// null, as from an absent field, throws.
std::vector<std::string> as_list(const json& value) {
  if (value.is_array()) return value.get<std::vector<std::string>>();
  return {value.get<std::string>()};
}

struct Result {
  int status;
  std::string err;
};

// gtest builds a new fixture for each test, so every test has a folder of its own. Besides the
// built tool, the tests need ImageMagick's convert and identify, exiftool and prlimit to be
// installed.
class ExifToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test's body, so no test runs with tool_ or
    // dir_ unset.
    const char* build = std::getenv("QUILLABY_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "QUILLABY_BUILD_DIR is not set (run through ctest)";
    tool_ = fs::path(build) / "exif_write.exe";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // mkdtemp replaces the six X's in the buffer it is given, so the name must be a writable
    // string, and dir_ can be set only after the call.
    std::string templ = (fs::temp_directory_path() / "qb_exif_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A small picture made by ImageMagick, in the format the name's extension says.
  fs::path picture(const std::string& name) {
    const auto path = dir_ / name;
    // ASSERT macros need a function returning void, so a failed convert is recorded here and the
    // test goes on. Asking for a name a second time writes the picture anew, without the metadata
    // an earlier run put there.
    EXPECT_EQ(run_process("convert", {"-size", "40x30", "gradient:red-blue", path.string()}), 0);
    return path;
  }

  // Standard error goes to a file inside the test's folder and is read once the process has ended.
  // names_in leaves that file out, so tests that compare the folder's contents are not disturbed
  // by it.
  Result run_tool(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.stderr_path = (dir_ / "stderr.txt").string();
    const int status = run_process(tool_.string(), args, options);
    return {status, read_bytes(options.stderr_path)};
  }

  // The metadata fields the tool writes, as exiftool reads them.
  json fields(const fs::path& file) {
    std::string out;
    ProcessOptions options;
    options.capture_stdout = &out;
    // With -j exiftool prints an array holding one object per file, keyed by tag name without its
    // group: XMP-dc:Title comes back as Title. A tag the file lacks is left out, so callers test
    // with contains or give value a default. The "--" ends the options, so the path cannot be read
    // as one.
    const int status = run_process(
        "exiftool",
        {"-j", "-XMP-dc:Title", "-XPTitle", "-ImageDescription", "-IPTC:Caption-Abstract",
         "-XMP-dc:Description", "-XMP-dc:Subject", "-IPTC:Keywords", "-XPKeywords", "-Artist",
         "-XMP-dc:Creator", "-IPTC:By-line", "--", file.string()},
        options);
    EXPECT_EQ(status, 0) << out;
    const json all = json::parse(out);
    EXPECT_EQ(all.size(), 1u);
    return all.at(0);
  }

  // The decoded pixels' signature, as a second view of "image unchanged".
  std::string pixel_signature(const fs::path& file) {
    std::string out;
    ProcessOptions options;
    options.capture_stdout = &out;
    // The %# format is a digest of the decoded pixels, which metadata does not affect. It covers
    // what image_data cannot see: the quantisation and Huffman tables stand before the scan, and
    // damage to them would change the picture while the scan bytes stayed equal.
    EXPECT_EQ(run_process("identify", {"-format", "%#", file.string()}, options), 0);
    return out;
  }

  fs::path tool_, dir_;
};

// Texts too long for one argument come on standard input, each ended by a
// NUL; input that does not hold exactly four is refused as a usage error.
// A JPEG's metadata segment holds 64 KiB at most: a longer description is
// cut to fit, between characters, and every other text is still written.
TEST_F(ExifToolTest, TextsOnStandardInputAreWrittenAsArgumentsAre) {
  const auto file = picture("stdin.jpg");
  // Three characters of 3 bytes and 204,800 dots make 204,809 bytes, beyond the 131,072 that Linux
  // allows in one argument and beyond what a JPEG segment can hold.
  const std::string description = "富士山" + std::string(200 * 1024, '.');
  // The lengths are given because a string built from a bare literal would end at its first NUL.
  // The first part is 1 + 9 + 1 + 9 + 7 + 1 = 28 bytes and the last is 1 + 13 + 1 = 15. The NUL
  // that opens the last part is the one that ends the description.
  const std::string input =
      std::string("-夕焼け\0富士山;sunset\0", 28) + description + std::string("\0山田 太郎\0", 15);
  ProcessOptions options;
  // The options hold a pointer to the text, not a copy, so the string must live until run_process
  // returns.
  options.stdin_text = &input;
  options.stderr_path = (dir_ / "stderr.txt").string();
  ASSERT_EQ(run_process(tool_.string(), {file.string()}, options), 0)
      << read_bytes(options.stderr_path);
  const json f = fields(file);
  EXPECT_EQ(f.value("Title", ""), "-夕焼け");
  const std::string written = f.value("Description", "");
  // The two bounds and the prefix check work together: a good part of the description survives, it
  // fits one segment, and only its end is missing.
  EXPECT_GT(written.size(), 16u * 1024);
  EXPECT_LT(written.size(), 64u * 1024);
  EXPECT_TRUE(description.starts_with(written));
  EXPECT_EQ(as_list(f["Subject"]), (std::vector<std::string>{"富士山", "sunset"}));
  EXPECT_EQ(f.value("Artist", ""), "山田 太郎");

  const std::string before = read_bytes(file);
  // The first input has two ended texts and a third without its NUL; the second has five ended
  // texts. One is too few and the other too many, and both must give status 2 with the file
  // unchanged.
  for (const std::string& bad : {std::string("a\0b\0c", 5), std::string("a\0b\0c\0d\0e\0", 10)}) {
    options.stdin_text = &bad;
    EXPECT_EQ(run_process(tool_.string(), {file.string()}, options), 2);
  }
  EXPECT_EQ(read_bytes(file), before);
}

TEST_F(ExifToolTest, WritesEveryFieldSoJapaneseReadsBack) {
  const auto file = picture("photo.jpg");
  const std::string before = read_bytes(file);
  const std::string pixels = pixel_signature(file);

  // The title begins with a dash and holds a character outside Japanese, and the tag list has an
  // empty entry between two semicolons. These are the inputs most easily lost or misread on the
  // way.
  const Result r = run_tool({file.string(), "-夕焼けの富士山 ☀", "富士山;sunset;two words;;日本",
                             "静岡から見た富士山。", "山田 太郎"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const json f = fields(file);
  EXPECT_EQ(f.value("Title", ""), "-夕焼けの富士山 ☀");
  EXPECT_EQ(f.value("XPTitle", ""), "-夕焼けの富士山 ☀");
  EXPECT_EQ(f.value("ImageDescription", ""), "静岡から見た富士山。");
  EXPECT_EQ(f.value("Caption-Abstract", ""), "静岡から見た富士山。");
  EXPECT_EQ(f.value("Description", ""), "静岡から見た富士山。");
  // Splitting at the semicolons gives five pieces, one of them empty. The empty one is dropped and
  // four keywords stay in order, with the space inside "two words" kept.
  const std::vector<std::string> keywords = {"富士山", "sunset", "two words", "日本"};
  // The json is const, and operator[] on a const object must not be given an absent key. The check
  // is therefore fatal and comes before the lookups.
  ASSERT_TRUE(f.contains("Subject") && f.contains("Keywords")) << f.dump();
  EXPECT_EQ(as_list(f["Subject"]), keywords);
  EXPECT_EQ(as_list(f["Keywords"]), keywords);
  // XPKeywords is one string, not a list. It is the cleaned list joined again, so the double
  // semicolon of the input has become a single one.
  EXPECT_EQ(f.value("XPKeywords", ""), "富士山;sunset;two words;日本");
  EXPECT_EQ(f.value("Artist", ""), "山田 太郎");
  ASSERT_TRUE(f.contains("Creator")) << f.dump();
  EXPECT_EQ(as_list(f["Creator"]), std::vector<std::string>{"山田 太郎"});
  EXPECT_EQ(f.value("By-line", ""), "山田 太郎");

  const std::string after = read_bytes(file);
  EXPECT_NE(after, before);
  // The whole files must differ, since metadata was added, yet be equal from the scan marker on.
  EXPECT_EQ(image_data(after), image_data(before));
  EXPECT_EQ(pixel_signature(file), pixels);
}

TEST_F(ExifToolTest, TextsThatLookLikeOptionsAreTexts) {
  const char* const texts[] = {"--help", "-", "--", "-v", "-o=/tmp/x"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The picture is made afresh in each round, so a value read back cannot be left over from the
    // round before.
    const auto file = picture("dash.jpg");
    const Result r = run_tool({file.string(), text, text, text, text});
    ASSERT_EQ(r.status, 0) << r.err;
    const json f = fields(file);
    EXPECT_EQ(f.value("Title", ""), text);
    EXPECT_EQ(f.value("XPTitle", ""), text);
    ASSERT_TRUE(f.contains("Keywords")) << f.dump();
    EXPECT_EQ(as_list(f["Keywords"]), std::vector<std::string>{text});
    EXPECT_EQ(f.value("ImageDescription", ""), text);
    EXPECT_EQ(f.value("Artist", ""), text);
  }
}

TEST_F(ExifToolTest, EmptyTextsLeaveFieldsAloneAndNewTagsReplaceOld) {
  const auto file = picture("again.jpg");
  ASSERT_EQ(run_tool({file.string(), "最初", "a;b;c", "説明", "所有者"}).status, 0);
  // Taken after the first run and compared after the third, so two rewrites in a row must leave
  // the scan bytes as they were.
  const std::string first_data = image_data(read_bytes(file));

  // Only the title is given. The keywords, description and owner of the first run must all still
  // be there.
  ASSERT_EQ(run_tool({file.string(), "二番目", "", "", ""}).status, 0);
  json f = fields(file);
  EXPECT_EQ(f.value("Title", ""), "二番目");
  EXPECT_EQ(f.value("XPTitle", ""), "二番目");
  EXPECT_EQ(as_list(f.value("Keywords", json())), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(f.value("XPKeywords", ""), "a;b;c");
  EXPECT_EQ(f.value("Caption-Abstract", ""), "説明");
  EXPECT_EQ(f.value("By-line", ""), "所有者");

  // Here only the tags are given. The new list takes the place of a, b and c instead of being
  // added to them, and the title from the second run stays.
  ASSERT_EQ(run_tool({file.string(), "", "猫", "", ""}).status, 0);
  f = fields(file);
  EXPECT_EQ(f.value("Title", ""), "二番目");
  EXPECT_EQ(as_list(f.value("Keywords", json())), std::vector<std::string>{"猫"});
  EXPECT_EQ(as_list(f.value("Subject", json())), std::vector<std::string>{"猫"});
  EXPECT_EQ(f.value("XPKeywords", ""), "猫");

  EXPECT_EQ(image_data(read_bytes(file)), first_data);
}

TEST_F(ExifToolTest, RefusedFilesStayByteForByte) {
  const std::string jpeg = read_bytes(picture("source.jpg"));
  const std::string png = read_bytes(picture("source.png"));
  // Halfway through the image data, after every header segment.
  const size_t scan = jpeg.size() - image_data(jpeg).size();
  // For example, with 1,000 bytes of which the last 600 are image data, scan is 400 and the cut
  // falls at 400 + 300 = 700. The headers are then whole and only the picture is incomplete.
  const size_t mid_scan = scan + (jpeg.size() - scan) / 2;
  // The name sets the extension and the bytes set the content, so a PNG is tried under both its
  // own extension and a JPEG's. In bad_segment.jpg bytes 4 and 5, the length of the first segment,
  // become 7F FF, a claim of 32,767 bytes that leads a reader away from the next marker.
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"picture.png", png},
      {"png_named.jpg", png},
      {"cut_in_scan.jpg", jpeg.substr(0, mid_scan)},
      {"cut_in_header.jpg", jpeg.substr(0, 40)},
      {"bad_segment.jpg", jpeg.substr(0, 4) + std::string("\x7f\xff", 2) + jpeg.substr(6)},
      {"text.jpg", "not a picture at all\n"},
      {"empty.jpg", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = dir_ / row.name;
    write_bytes(file, row.bytes);
    // The four texts are ordinary ones, so a refusal can come only from the file itself.
    const Result r = run_tool({file.string(), "title", "tag", "description", "owner"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(row.name), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(file), row.bytes);
  }
}

// Every name in the test's folder but the tool's standard error.
std::set<std::string> names_in(const fs::path& dir) {
  // Directory order is unspecified; a set makes the comparison independent of it.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "stderr.txt") out.insert(e.path().filename().string());
  return out;
}

TEST_F(ExifToolTest, FileSizeLimitLeavesTheOriginalWholeAndNoTemporary) {
  const auto file = picture("limited.jpg");
  const std::string before = read_bytes(file);
  // The new file is larger than the original (it gains the texts), so a
  // limit of the original's size stops its writing part-way, as a full disk
  // would.
  ProcessOptions options;
  options.stderr_path = (dir_ / "stderr.txt").string();
  // prlimit sets the limit and then becomes the tool, so the status is the tool's own. The
  // 2,000-byte title alone takes the new file well past the limit.
  const int status =
      run_process("prlimit",
                  {"--fsize=" + std::to_string(before.size()), "--", tool_.string(), file.string(),
                   std::string(2000, 't'), "a;b", "description", "owner"},
                  options);
  const std::string err = read_bytes(options.stderr_path);
  EXPECT_NE(status, 0);
  // A write past the limit raises SIGXFSZ, which kills a process that neither ignores nor handles
  // it. Otherwise the write fails with EFBIG, whose text is the "File too large" expected below.
  EXPECT_LT(status, 128) << "ended by a signal";
  EXPECT_NE(err.find("limited.jpg"), std::string::npos) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  // EXPECT_TRUE keeps the picture's bytes out of the failure message.
  EXPECT_TRUE(read_bytes(file) == before);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"limited.jpg"});
}

TEST_F(ExifToolTest, ReplacedFileKeepsItsModeAndALinkStaysALink) {
  const auto file = picture("mode.jpg");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The link's target is relative, so it is resolved from the link's own folder. The tool is given
  // the link, and the title is then read from mode.jpg itself, which shows that the write went
  // through.
  fs::create_symlink("mode.jpg", dir_ / "link.jpg");
  const Result r = run_tool({(dir_ / "link.jpg").string(), "title", "", "", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fields(file).value("Title", ""), "title");
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.jpg"));
  // Only the picture and its link may remain: no temporary left behind.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"link.jpg", "mode.jpg"}));
}

TEST_F(ExifToolTest, WrongArgumentCountShowsUsage) {
  const auto file = picture("count.jpg");
  const std::string before = read_bytes(file);
  // Elsewhere the tool accepts one argument, with the texts on standard input, five, or eight with
  // a date and place. The rows hold none, four, six and seven, the counts around these.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {file.string(), "title", "tags", "description"},
      {file.string(), "title", "tags", "description", "owner", "extra"},
      {file.string(), "title", "tags", "description", "owner", "taken", "latitude"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(args.size());
    const Result r = run_tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(file), before);
  }
}

// The date taken and the place go into a file that lacks them; what a
// camera wrote stays; a date the tool cannot read, or the service's 0, 0
// for no place, adds nothing.
TEST_F(ExifToolTest, DateTakenAndPlaceOnlyWhereTheFileHasNone) {
  // With -n exiftool prints coordinates as decimal degrees without a sign; the hemisphere is in
  // the Ref fields. SourceFile is removed because exiftool adds it to every object and it would
  // upset the count of fields.
  const auto camera_fields = [](const fs::path& file) {
    std::string out;
    ProcessOptions options;
    options.capture_stdout = &out;
    EXPECT_EQ(run_process("exiftool",
                          {"-j", "-n", "-ExifIFD:DateTimeOriginal", "-GPS:GPSLatitude",
                           "-GPS:GPSLatitudeRef", "-GPS:GPSLongitude", "-GPS:GPSLongitudeRef", "--",
                           file.string()},
                          options),
              0);
    json one = json::parse(out).at(0);
    one.erase("SourceFile");
    return one;
  };
  const auto bare = picture("bare.jpg");
  const auto camera = picture("camera.jpg");
  // The values differ from those the tool is given later, so overwriting any of them would show.
  // The -overwrite_original option stops exiftool from leaving a backup copy beside the picture.
  ASSERT_EQ(
      run_process("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2001:02:03 04:05:06",
                               "-GPSLatitude=10.5", "-GPSLatitudeRef=N", "-GPSLongitude=20.25",
                               "-GPSLongitudeRef=E", "--", camera.string()}),
      0);
  const auto nothing = picture("nothing.jpg");
  struct Row {
    fs::path file;
    std::vector<std::string> added;
    // A braced list of pairs that each begin with a string becomes a JSON object. The last row
    // names json::object() outright, since it expects no fields.
    json expected;
  };
  // The sign of a coordinate becomes its hemisphere: -139.7625 is stored as 139.7625 with W. In
  // the last row the date has no time of day and the place is 0, 0, so neither adds a field.
  const std::vector<Row> rows = {
      {bare,
       {"2015-07-04 12:34:56", "35.675", "-139.7625"},
       {{"DateTimeOriginal", "2015:07:04 12:34:56"},
        {"GPSLatitude", 35.675},
        {"GPSLatitudeRef", "N"},
        {"GPSLongitude", 139.7625},
        {"GPSLongitudeRef", "W"}}},
      {camera,
       {"2015-07-04 12:34:56", "-35.675", "139.7625"},
       {{"DateTimeOriginal", "2001:02:03 04:05:06"},
        {"GPSLatitude", 10.5},
        {"GPSLatitudeRef", "N"},
        {"GPSLongitude", 20.25},
        {"GPSLongitudeRef", "E"}}},
      {nothing, {"2015-07-04", "0", "0"}, json::object()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.filename().string());
    std::vector<std::string> args = {row.file.string(), "title", "", "", ""};
    args.insert(args.end(), row.added.begin(), row.added.end());
    const Result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json got = camera_fields(row.file);
    // Equal counts rule out extra fields, and the loop then checks each expected one.
    ASSERT_EQ(got.size(), row.expected.size()) << got.dump();
    for (auto it = row.expected.begin(); it != row.expected.end(); ++it) {
      if (it->is_number_float()) {
        ASSERT_TRUE(got.contains(it.key()) && got[it.key()].is_number()) << got.dump();
        // EXIF keeps coordinates as fractions, so a value may come back slightly rounded. The
        // tolerance of 0.00001 degree is about one metre.
        EXPECT_NEAR(got[it.key()].get<double>(), it->get<double>(), 1e-5) << it.key();
      } else {
        EXPECT_EQ(got.value(it.key(), json()), *it) << it.key();
      }
    }
  }
}

TEST_F(ExifToolTest, MissingFileIsAnError) {
  const auto file = dir_ / "nothing.jpg";
  const Result r = run_tool({file.string(), "t", "k", "d", "o"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nothing.jpg"), std::string::npos) << r.err;
  // The failed run must not create the file it was asked to change.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quillaby
