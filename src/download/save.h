#pragma once
// Saving one file of a photo: the one place that runs its steps in order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/photo.h"
#include "net/part_file.h"
#include "net/policy.h"

namespace quillaby {

class Gui;

// A saved body of this many bytes or fewer is no real image.
constexpr unsigned long long kGarbageMax = 4000;

// The file the duplicate store kept for one it removed: the digest both
// have, and where the kept file is.
struct KeptCopy {
  std::string md5, path;
};

// One file the page loop wants saved, with everything its steps need.
struct FileToSave {
  enum class Kind { image, video };
  Kind kind = Kind::image;
  std::string url;
  std::string hozon_path;
  std::string fol_st;    // the search's sub-folder name
  PhotoMeta meta;        // images only
  std::string photo_id;  // the photo the file belongs to, when known
  // Which of the photo's files this is: the size's letters as the address
  // member names them ("o", "k", "z", ...), "m" for the standard image, or
  // "video".
  std::string label;
  // Videos: the address to fetch instead of `url`. The service's signed
  // video addresses expire within minutes, so it is asked for shortly before
  // the file's transfer starts: in its turn, or by SaveAhead while the files
  // before it transfer, at most a minute ahead. Never asked for a file
  // already saved. An empty address (Stop came while it was asked for):
  // nothing is fetched. What it logs through its Gui belongs in the file's
  // place in the log, and may be held back and told there.
  std::function<std::string(Gui&)> resolve = {};
  // Videos: where resolve leaves the label of the size it chose ("" for
  // none known), for the catalogue.
  std::shared_ptr<std::string> quality = {};
  // The caller wants the file's digest (it records or lists it): the save
  // step leaves it in SaveResult::md5.
  bool digest = false;
  // Whether the catalogue has a row for the file at a path; unset when no
  // catalogue records the run. An image of garbage size found at its name
  // with no row is no saved file: it is removed and fetched again.
  std::function<bool(const std::string& path)> catalogued = {};
  // The file the duplicate store kept in place of the one it removed from a
  // path before, when the catalogue knows one there still; unset when no
  // catalogue records the run. Such a file is not fetched again.
  std::function<std::optional<KeptCopy>(const std::string& path)> kept_copy = {};
  // Set: the album whose folder gets a link to the file once it is kept (an
  // account's album, whose photos are saved in the photostream's folder).
  // A file found there already is then told as put into the album, which
  // is what happens to it, rather than skipped.
  std::string album = {};
};

// What a file's save step left behind, for the steps that record or link
// what was kept.
struct SaveResult {
  bool kept = false;     // a file is at hozon_path after the step
  bool fetched = false;  // it arrived in this step (false: it was there before)
  // When it was fetched in this step and its digest was asked for
  // (FileToSave::digest): the digest of the file as it stands after
  // post-processing, "" when it could not be read (reported). Otherwise "".
  std::string md5;
  // With md5, when post-processing rewrote the file: the digest its body
  // had as fetched, which the duplicate store knows it by. Otherwise "".
  std::string fetched_md5;
  // Where the file is, when kept: hozon_path, or a video's name with the
  // extension its content gave it.
  std::string path;
  // Fetched whole, then removed because the duplicate store knew its
  // digest, or not fetched because it was so before (fetched false): that
  // digest, by which the file kept in its place is found, and where this
  // file would have been.
  struct Duplicate {
    std::string md5, path;
  };
  std::optional<Duplicate> duplicate;
};

// One of a photo's files and what its save step left.
struct SavedFile {
  const FileToSave& file;
  SaveResult result;
  // Where the file is: a video may be kept under another extension than
  // hozon_path's.
  const std::string& path() const { return result.path.empty() ? file.hozon_path : result.path; }
};

// An image at img_url of photo `photo_id`: saved under the last segment of
// its address (see hozon_path_for).
FileToSave image_file(const std::string& img_url, const PhotoMeta& meta, const std::string& fol_st,
                      const std::string& photo_id = "");
// The video of photo `id`: saved as id + ".mp4", or with the extension of
// its container when that is not MP4 (id + ".mov", ...).
FileToSave video_file(const std::string& video_url, const std::string& id,
                      const std::string& fol_st);

// Whether a file is saved at `path`: something stands there that is not a
// symbolic link (a run never makes one; a planted one is replaced).
bool saved_at(const std::string& path);

// The file the duplicate store kept for `file`, which is then not fetched
// (FileToSave::kept_copy); a failed look-up is reported and the file
// fetched. has_kept_copy: whether there is one, a failure told to nobody.
std::optional<KeptCopy> kept_copy_of(const FileToSave& file, Gui& gui);
bool has_kept_copy(const FileToSave& file);

// Where a video is already saved, under its MP4 name or its own
// container's, or "" when it is not.
std::string saved_video_path(const FileToSave& file);

// Where the built-in route's body comes from: the whole body, not yet in
// place, its passing faults retried and their lines logged; or a thrown
// HttpError / PlaceholderImage / FileError. Empty: a transfer made on the
// spot (urlopen_down).
using BodyFetch = std::function<PartFile(const FileToSave&)>;

// Whether the file's body comes through the built-in client (wget_flag 0, and
// videos whenever wget_flag is not 1) rather than wget or not at all.
bool fetched_by_builtin_route(const FileToSave& file);

// Whether the body's MD5 is computed as it streams in: the duplicate store
// (hash_sqlite 1) looks every body up by it, and a file whose digest is
// wanted is then read again only if post-processing rewrote it.
bool body_digest_wanted(const FileToSave& file);

// Saves one file, each step in its place:
//   skip: a file is saved at the path (saved_at; for a video, at its path
//   with any video extension) -> the skip message, no fetch; a planted
//   link there is removed first, and so is an image of garbage size the
//   catalogue has no row for;
//   otherwise a video's address is resolved, then the download message and
//   the fetch, through the built-in client
//   (see fetched_by_builtin_route) or wget (wget_flag 1);
//   a body that is not what the file should be (checked_path) is removed
//   and reported, and so is a body the garbage rule removes (images on
//   both routes, videos on wget's), before it is put in place or its
//   digest is stored;
//   then, by route and kind, the duplicate check and post-processing of a
//   surviving image;
//   last, for images, the post-processing that follows every image the page
//   loop hands over, saved, skipped or gone;
//   and the digest of a file fetched now, when asked for: the one computed
//   as the body streamed, unless the file was rewritten since or came
//   another way (wget), when the file is read for it once.
// The file's turn ends with one file event: saved, already there (found at
// its path, or removed as a duplicate of a file kept before), refused (a
// body that is not what it should be, the placeholder image, garbage) or
// failed; none when Stop ended the turn before any fetch.
SaveResult down_main(const FileToSave& file, Gui& gui, const BodyFetch& fetch = {});

// `policy` for a body of `kind`: a video may be far larger than an image.
NetPolicy body_policy(NetPolicy policy, FileToSave::Kind kind);

// The built-in fetch of one address into one path, passing faults retried;
// failures reported. With hash_sqlite 1 the duplicate check is part of it
// (place_unless_duplicate). The service's placeholder image is not saved, and
// that is logged instead of reported.
// A fetch Stop ended is `stopped` and not reported; so is one that would
// have left the disk too little free space, which is reported once and
// ends the run (saving more would meet the same).
enum class Fetched { saved, failed, placeholder, refused, stopped, garbage };
Fetched urlopen_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
                     std::string* md5 = nullptr);

// Where a fetched body of `size` bytes beginning with `head` is kept, or
// nothing when it is refused: an image must be an image (a body the garbage
// rule removes anyway is left to it), a video a video, kept at hozon_path,
// or, in another container than MP4, at hozon_path with that container's
// extension. A refusal is reported as an error line naming `url`.
std::optional<std::string> checked_path(const FileToSave& file, const std::string& url,
                                        std::string_view head, std::uint64_t size, Gui& gui);

}  // namespace quillaby
