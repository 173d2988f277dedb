#pragma once
// What a fetched body is, told by its first bytes. Hosts send odd
// Content-Types and error pages with a 200, so only the bytes are trusted.
#include <string>
#include <string_view>
#include <vector>

namespace quillaby {

enum class ContentKind {
  other,  // HTML, JSON, XML, text, an empty body, anything not listed
  jpeg,
  png,
  gif,
  webp,
  heif,  // HEIF, HEIC and AVIF stills and sequences (ISO base media brands)
  tiff,
  mp4,        // ISO base media: MP4, M4V and every brand not listed apart
  quicktime,  // QuickTime: the "qt  " brand, or an old file without ftyp
  threegp,    // 3GPP and 3GPP2 brands
  matroska,
  webm,
  avi,
  mpeg_ps,
  mpeg_ts,
  m2ts,  // MPEG-TS in 192-byte packets (Blu-ray, AVCHD)
  flv,
  asf,  // ASF, WMV, WMA
};

// How many first bytes content_kind() needs to tell every kind apart.
inline constexpr std::size_t kContentHeadBytes = 512;

// The kind of a body from its first bytes (up to kContentHeadBytes of them).
ContentKind content_kind(std::string_view head);

bool is_image_kind(ContentKind kind);
bool is_video_kind(ContentKind kind);

// The extension a video of this kind is saved with (".mp4", ".mov", ...);
// "" for a kind that is no video.
std::string video_extension(ContentKind kind);
// Every extension video_extension() gives, ".mp4" first.
const std::vector<std::string>& video_extensions();

// The first kContentHeadBytes bytes of the file at `path` (fewer when it is
// shorter). Throws FileError.
std::string read_head(const std::string& path);

}  // namespace quillaby
