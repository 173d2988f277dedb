/*
 * Tells a file's format from its leading bytes instead of its name. read_head() loads those bytes,
 * content_kind() compares them with known signatures and returns the first match, and the
 * remaining functions sort the result into image or video and give a video its extension. Nothing
 * is kept between calls. A format without a matching signature comes out as ContentKind::other,
 * which is neither image nor video.
 */
#include "download/content_kind.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/errors.h"

namespace quillaby {

namespace {

bool starts(std::string_view head, std::string_view prefix, std::size_t at = 0) {
  return head.size() >= at + prefix.size() && head.substr(at, prefix.size()) == prefix;
}

// Brands whose files are still images (or image sequences), not videos.
constexpr std::array<std::string_view, 10> kImageBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                           "hevx", "mif1", "msf1", "avif", "avis"};

// Needs at least 12 bytes, which the caller checks: the brand sits at offsets 8 to 11. "heic"
// gives heif, "3gp5" gives threegp, and an unlisted brand such as "isom" falls back to mp4.
ContentKind iso_kind(std::string_view head) {
  const std::string_view brand = head.substr(8, 4);
  if (std::find(kImageBrands.begin(), kImageBrands.end(), brand) != kImageBrands.end())
    return ContentKind::heif;
  if (brand == "qt  ") return ContentKind::quicktime;
  if (starts(brand, "3g")) return ContentKind::threegp;
  return ContentKind::mp4;
}

// MPEG transport packets: a sync byte at the start of each of the first two.
bool transport_stream(std::string_view head, std::size_t packet, std::size_t offset) {
  constexpr char kSync = 0x47;
  // The size test comes first so that neither index runs past the end. Packets of 188 bytes at
  // offset 0 need 189 bytes, to reach the second sync byte.
  return head.size() > packet + offset && head[offset] == kSync && head[packet + offset] == kSync;
}

}  // namespace

ContentKind content_kind(std::string_view head) {
  using namespace std::string_view_literals;
  if (starts(head, "\xFF\xD8\xFF"sv)) return ContentKind::jpeg;
  if (starts(head, "\x89PNG\r\n\x1A\n"sv)) return ContentKind::png;
  if (starts(head, "GIF87a") || starts(head, "GIF89a")) return ContentKind::gif;
  if (starts(head, "RIFF") && starts(head, "WEBP", 8)) return ContentKind::webp;
  if (starts(head, "RIFF") && starts(head, "AVI ", 8)) return ContentKind::avi;
  // The sv suffix keeps the zero bytes inside these literals. Without it "MM\0*" would shrink to
  // "MM", and the MPEG program stream prefix below, which begins with a zero, would become empty
  // and match every head.
  if (starts(head, "II*\0"sv) || starts(head, "MM\0*"sv) || starts(head, "II+\0"sv) ||
      starts(head, "MM\0+"sv))
    return ContentKind::tiff;
  if (head.size() >= 12 && starts(head, "ftyp", 4)) return iso_kind(head);
  // QuickTime files older than the ftyp box begin with one of these atoms.
  for (const std::string_view atom : {"moov"sv, "mdat"sv, "wide"sv, "pnot"sv})
    if (starts(head, atom, 4)) return ContentKind::quicktime;
  if (starts(head, "\x1A\x45\xDF\xA3"sv)) {
    // The EBML header names its document type.
    return head.find("webm") != std::string_view::npos ? ContentKind::webm : ContentKind::matroska;
  }
  if (starts(head, "\x00\x00\x01\xBA"sv)) return ContentKind::mpeg_ps;
  if (transport_stream(head, 188, 0)) return ContentKind::mpeg_ts;
  // Here each 188-byte packet follows a 4-byte header, so the sync bytes are at 4 and 196.
  if (transport_stream(head, 192, 4)) return ContentKind::m2ts;
  if (starts(head, "FLV\x01"sv)) return ContentKind::flv;
  if (starts(head, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv))
    return ContentKind::asf;
  return ContentKind::other;
}

bool is_image_kind(ContentKind kind) {
  switch (kind) {
    case ContentKind::jpeg:
    case ContentKind::png:
    case ContentKind::gif:
    case ContentKind::webp:
    case ContentKind::heif:
    case ContentKind::tiff:
      return true;
    default:
      return false;
  }
}

// A kind counts as video exactly when video_extension() names an extension for it, so a new video
// kind needs its case there to be recognised here.
bool is_video_kind(ContentKind kind) { return !video_extension(kind).empty(); }

std::string video_extension(ContentKind kind) {
  switch (kind) {
    case ContentKind::mp4:
      return ".mp4";
    case ContentKind::quicktime:
      return ".mov";
    case ContentKind::threegp:
      return ".3gp";
    case ContentKind::matroska:
      return ".mkv";
    case ContentKind::webm:
      return ".webm";
    case ContentKind::avi:
      return ".avi";
    case ContentKind::mpeg_ps:
      return ".mpg";
    case ContentKind::mpeg_ts:
      return ".ts";
    case ContentKind::m2ts:
      return ".m2ts";
    case ContentKind::flv:
      return ".flv";
    case ContentKind::asf:
      return ".wmv";
    default:
      return "";
  }
}

// Holds the same eleven strings that video_extension() can return; a kind added there needs its
// extension here too.
const std::vector<std::string>& video_extensions() {
  static const std::vector<std::string> all = {".mp4", ".mov", ".3gp",  ".mkv", ".webm", ".avi",
                                               ".mpg", ".ts",  ".m2ts", ".flv", ".wmv"};
  return all;
}

std::string read_head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path + ": cannot be read: " + std::strerror(errno));
  std::string head(kContentHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer sets only the end and fail bits, not bad, so it is no error.
  // The resize below then trims the head to the bytes read, and an empty file yields an empty
  // head, which content_kind() reports as other.
  if (in.bad()) throw FileError(path + ": cannot be read");
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

}  // namespace quillaby
