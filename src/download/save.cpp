#include "download/save.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/md5.h"
#include "core/settings.h"
#include "core/stop.h"
#include "download/content_kind.h"
#include "download/external.h"
#include "download/naming.h"
#include "download/post.h"
#include "dupstore/store.h"
#include "net/http.h"
#include "net/policy.h"
#include "net/retry.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

// These run for every file of every page, most of them already saved: one
// system call each on the path as it is, with no std::filesystem::path built
// and split for it.
bool exists_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What stands at a path itself (a link is not followed), from one lstat.
struct Standing {
  bool any = false;
  bool link = false;
  bool regular = false;
  std::uint64_t size = 0;
};

Standing standing_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISLNK(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

bool is_link(const std::string& path) { return standing_at(path).link; }

// A run never makes a symbolic link at a file's name; one found there was
// planted, and the file it names is not ours to keep or post-process.
void remove_link(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    throw FileError(path + ": a symbolic link stands here and cannot be removed: " + ec.message());
}

void remove_planted_link(const std::string& path) {
  if (is_link(path)) remove_link(path);
}

// The garbage message for a body that never takes its name, or a file that
// is removed.
void log_garbage(const std::string& path, Gui& gui) {
  gui.mes(path + tr(":ゴミファイルを削除します。"), 1);
}

bool is_garbage_size(std::uint64_t size) { return size <= kGarbageMax; }

// A transfer made on the spot, its passing faults retried.
PartFile fetch_now(const std::string& url, const std::string& path, bool with_md5,
                   FileToSave::Kind kind, Gui& gui) {
  const NetPolicy policy = body_policy(net_policy(settings()), kind);
  const std::stop_token stop = run_stop_token();
  return with_retries(policy.retry, stop, url, gui,
                      [&] { return http_get_to_part(url, path, policy, stop, with_md5); });
}

// The built-in fetch's body put in place at `path`, or at the path its
// content gives it when `file` is set (see checked_path); failures
// reported. With hash_sqlite 1 the duplicate check is part of it: the
// digest, computed as the body streamed, is stored in one transaction with
// the rename into place, and a duplicate never reaches its final name. The
// service's placeholder image is never saved: that is logged, not reported.
// A body refused for what it is never reaches its final name nor the store.
Fetched put_in_place(const std::function<PartFile()>& fetch, const std::string& down_url,
                     const std::string& path, const FileToSave* file, Gui& gui,
                     std::string* md5_out, std::string* placed_at = nullptr) {
  try {
    PartFile body = fetch();
    std::string to = path;
    if (file) {
      const auto checked = checked_path(*file, down_url, body.head(), body.size(), gui);
      if (!checked) return Fetched::refused;
      to = *checked;
      // Tested before the rename, so a run killed in between never leaves
      // garbage where a saved image belongs.
      if (file->kind == FileToSave::Kind::image && is_garbage_size(body.size())) {
        log_garbage(to, gui);
        return Fetched::garbage;
      }
      body.set_final_path(to);
    }
    if (settings().hash_sqlite == 1) {
      const BodyPlacer place = [&](const std::string& temp_path, const std::string& md5) {
        place_unless_duplicate(md5, temp_path, to, gui);
      };
      body.commit(&place);
    } else {
      body.commit();
    }
    if (md5_out) *md5_out = body.md5();
    if (placed_at) *placed_at = to;
    return Fetched::saved;
  } catch (const PlaceholderImage&) {
    gui.mes(down_url + tr(":提供されていない画像なので保存しません。"), 1);
    return Fetched::placeholder;
  } catch (const TransferStopped&) {
    return Fetched::stopped;  // the run ends, and says so itself
  } catch (const LowDiskSpace&) {
    // Transfers running beside this one meet it too: the run's end stops them.
    if (!run_stopped()) {
      QB_ERROR_MES(gui);
      stop_run();
    }
    return Fetched::stopped;
  } catch (...) {
    QB_ERROR_MES(gui);
    return Fetched::failed;
  }
}

// A video's path with another extension: its file under another name.
std::string with_extension(const std::string& path, const std::string& extension) {
  return fs::path(path).replace_extension(extension).string();
}

}  // namespace

bool saved_at(const std::string& path) {
  const Standing at = standing_at(path);
  return at.any && !at.link;
}

std::string saved_video_path(const FileToSave& f) {
  if (saved_at(f.hozon_path)) return f.hozon_path;
  for (const std::string& extension : video_extensions()) {
    const std::string other = with_extension(f.hozon_path, extension);
    if (saved_at(other)) return other;
  }
  return "";
}

namespace {

// Post-processing of an image that is (still) on disk; whether it may have
// rewritten the file.
bool post_if_present(const FileToSave& f, Gui& gui) {
  return saved_at(f.hozon_path) && after_save(f.url, f.hozon_path, f.meta, gui);
}

// Where the file already is, or "" when it is to be fetched. What stands
// at its name and is not a saved file gives way first: a planted link, and
// an image of garbage size the catalogue does not know, which a run killed
// before the garbage test of an earlier version may have left.
std::string present_path(const FileToSave& f, Gui& gui) {
  try {
    if (f.kind == FileToSave::Kind::video) {
      remove_planted_link(f.hozon_path);
      for (const std::string& extension : video_extensions())
        remove_planted_link(with_extension(f.hozon_path, extension));
      return saved_video_path(f);
    }
    const Standing at = standing_at(f.hozon_path);
    if (at.link) remove_link(f.hozon_path);
    if (!at.any || at.link) return "";
    if (!at.regular || !is_garbage_size(at.size) || !f.catalogued || f.catalogued(f.hozon_path))
      return f.hozon_path;
    log_garbage(f.hozon_path, gui);
    std::error_code ec;
    if (!fs::remove(f.hozon_path, ec) && ec)
      throw FileError(f.hozon_path + ": cannot be deleted: " + ec.message());
    return "";
  } catch (...) {
    QB_ERROR_MES(gui);
    // Nothing is fetched over what could not be cleared away.
    return saved_at(f.hozon_path) ? f.hozon_path : "";
  }
}

// The digest of a file fetched now, as it stands: the one its body streamed
// with, unless the file changed since or none was computed. A file that
// cannot be read is reported and has none.
std::string digest_after_post(const std::string& path, std::string streamed, bool rewritten,
                              Gui& gui) {
  if (!rewritten && !streamed.empty()) return streamed;
  try {
    return md5_of_file(path);
  } catch (...) {
    QB_ERROR_MES(gui);
    return "";
  }
}

}  // namespace

std::optional<KeptCopy> kept_copy_of(const FileToSave& f, Gui& gui) {
  if (!f.kept_copy || settings().hash_sqlite != 1) return std::nullopt;
  try {
    return f.kept_copy(f.hozon_path);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

bool has_kept_copy(const FileToSave& f) {
  if (!f.kept_copy || settings().hash_sqlite != 1) return false;
  try {
    return f.kept_copy(f.hozon_path).has_value();
  } catch (...) {
    return false;  // the file's own turn reports it
  }
}

FileToSave image_file(const std::string& img_url, const PhotoMeta& meta, const std::string& fol_st,
                      const std::string& photo_id) {
  return {FileToSave::Kind::image,
          img_url,
          hozon_path_for(img_url, fol_st, photo_id),
          fol_st,
          meta,
          photo_id,
          {}};
}

FileToSave video_file(const std::string& video_url, const std::string& id,
                      const std::string& fol_st) {
  return {FileToSave::Kind::video,
          video_url,
          search_folder(fol_st) + "/" + id + ".mp4",
          fol_st,
          {},
          id,
          "video"};
}

bool body_digest_wanted(const FileToSave& f) { return f.digest || settings().hash_sqlite == 1; }

static_assert(PartFile::kHeadBytes >= kContentHeadBytes, "a body's head must tell its kind");

std::optional<std::string> checked_path(const FileToSave& f, const std::string& url,
                                        std::string_view head, std::uint64_t size, Gui& gui) {
  const ContentKind kind = content_kind(head);
  if (f.kind == FileToSave::Kind::image) {
    // A body this small is garbage whatever it is; that rule removes it.
    if (size <= kGarbageMax || is_image_kind(kind)) return f.hozon_path;
    gui.error_line(url + tr(":画像ではないので保存しません。"));
    return std::nullopt;
  }
  if (!is_video_kind(kind)) {
    gui.error_line(url + tr(":動画ではないので保存しません。"));
    return std::nullopt;
  }
  // Folders made before other containers were told apart hold every video
  // as .mp4, so an MP4 keeps exactly the name it was given.
  if (kind == ContentKind::mp4) return f.hozon_path;
  return with_extension(f.hozon_path, video_extension(kind));
}

bool fetched_by_builtin_route(const FileToSave& f) {
  const long long wget_flag = settings().wget_flag;
  return wget_flag == 0 || (wget_flag != 1 && f.kind == FileToSave::Kind::video);
}

SaveResult down_main(const FileToSave& given, Gui& gui, const BodyFetch& fetch) {
  const bool image = given.kind == FileToSave::Kind::image;
  SaveResult result;
  FileEvent told;
  bool tell = true;
  told.path = given.hozon_path;
  told.title = given.meta.title;
  told.video = !image;
  // Post-processing ran over the file after its body arrived.
  bool rewritten = false;
  // Where the file is: hozon_path, unless a video's content named it else.
  std::string at = given.hozon_path;
  if (const std::string present = present_path(given, gui); !present.empty()) {
    at = present;
    if (given.album.empty()) {
      gui.mes(present + tr("重複をスルーします。"), 1);
    } else {
      gui.mes(tr("{1}をアルバム「{2}」に入れました。", present, given.album), 1);
    }
    told.kind = FileEvent::Kind::present;
  } else if (const auto copy = kept_copy_of(given, gui)) {
    // An album's walk tells the entry it makes of the kept file instead.
    if (given.album.empty()) gui.mes(copy->path + tr("重複をスルーします。"), 1);
    told.path = copy->path;
    told.kind = FileEvent::Kind::present;
    result.duplicate = SaveResult::Duplicate{copy->md5, given.hozon_path};
  } else {
    FileToSave f = given;
    if (f.resolve) {
      try {
        f.url = f.resolve(gui);
      } catch (...) {
        QB_ERROR_MES(gui);  // the address it was made with is fetched instead
      }
      if (f.url.empty()) return result;
    }
    result.fetched = true;
    gui.mes(tr("{1}をダウンロードします。", f.url), 1);
    // The body did not become a file: refused, or garbage.
    bool refused = false;
    // The digest the duplicate store was asked about, when it was.
    std::string looked_up;
    Fetched fetched = Fetched::saved;
    const WgetPlace check = [&](const std::string& temp_path) {
      std::error_code ec;
      const auto size = fs::file_size(temp_path, ec);
      if (ec) throw FileError(temp_path + ": cannot be read: " + ec.message());
      auto to = checked_path(f, f.url, read_head(temp_path), size, gui);
      if (to && is_garbage_size(size)) {
        log_garbage(*to, gui);
        to.reset();
      }
      if (to) at = *to;
      refused = !to;
      return to;
    };
    const long long wget_flag = settings().wget_flag;
    if (wget_flag == 1) {
      // The external routes: garbage first; images are post-processed here and
      // get no duplicate check, videos get the duplicate check.
      if (image) {
        wget_down(f.url, f.hozon_path, gui, check);
        if (!refused && !exists_at(f.hozon_path)) fetched = Fetched::failed;
        rewritten = post_if_present(f, gui);
      } else {
        wget_video_down(f.url, f.hozon_path, gui, check);
        if (!refused && !exists_at(at)) fetched = Fetched::failed;
        // A refused body was never a file: there is nothing to look up.
        if (!refused) looked_up = duplicate_check(at, gui);
      }
    } else if (fetched_by_builtin_route(f)) {
      // The built-in route: the duplicate check runs on the whole body before
      // it is put in place, before any garbage test. A fetch that failed is
      // still checked, which reports that there is no file to read; the
      // service's placeholder image was never saved and is not checked, nor
      // is a body refused for what it is.
      const auto transfer = [&] {
        return fetch ? fetch(f)
                     : fetch_now(f.url, f.hozon_path, body_digest_wanted(f), f.kind, gui);
      };
      fetched = put_in_place(transfer, f.url, f.hozon_path, &f, gui, &result.md5, &at);
      looked_up = result.md5;
      if (fetched == Fetched::failed) duplicate_check(f.hozon_path, gui);
    }
    // Videos get no garbage test on the built-in route and no post-processing.
    if (image && post_if_present(f, gui)) rewritten = true;
    told.path = at;
    if (exists_at(at)) {
      told.kind = FileEvent::Kind::saved;
    } else if (refused || fetched == Fetched::garbage || fetched == Fetched::refused ||
               fetched == Fetched::placeholder) {
      told.kind = FileEvent::Kind::refused;
    } else if (fetched == Fetched::failed) {
      told.kind = FileEvent::Kind::failed;
    } else if (fetched == Fetched::stopped) {
      // Stop ended the fetch: the file has no turn to tell.
      tell = false;
    } else {
      // Fetched whole, then removed: the duplicate store found its digest.
      told.kind = FileEvent::Kind::present;
      if (settings().hash_sqlite == 1 && !looked_up.empty())
        result.duplicate = SaveResult::Duplicate{looked_up, at};
    }
  }
  if (image && after_save(given.url, given.hozon_path, given.meta, gui)) rewritten = true;
  // After post-processing, which may have rewritten it: its size as saved.
  struct stat kept {};
  result.kept = ::stat(at.c_str(), &kept) == 0;
  if (result.kept) result.path = at;
  std::string streamed = result.md5;
  result.md5 = result.kept && result.fetched && given.digest
                   ? digest_after_post(at, std::move(result.md5), rewritten, gui)
                   : std::string();
  if (!result.md5.empty() && result.md5 != streamed) result.fetched_md5 = std::move(streamed);
  if (told.kind == FileEvent::Kind::saved)
    told.bytes = result.kept && S_ISREG(kept.st_mode) ? static_cast<long long>(kept.st_size) : 0;
  told.path = fs::path(told.path).lexically_normal().string();
  if (tell) gui.file_event(told);
  return result;
}

NetPolicy body_policy(NetPolicy policy, FileToSave::Kind kind) {
  if (kind == FileToSave::Kind::video) policy.limits.file = policy.limits.video;
  return policy;
}

Fetched urlopen_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
                     std::string* md5) {
  const bool with_md5 = md5 != nullptr || settings().hash_sqlite == 1;
  return put_in_place(
      [&] { return fetch_now(down_url, hozon_path, with_md5, FileToSave::Kind::image, gui); },
      down_url, hozon_path, nullptr, gui, md5);
}

}  // namespace quillaby
