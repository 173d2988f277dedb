#include "download/save.h"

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

bool exists_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// A transfer made on the spot, its passing faults retried.
PartFile fetch_now(const std::string& url, const std::string& path, bool with_md5, Gui& gui) {
  const NetPolicy policy = net_policy(settings());
  return with_retries(policy.retry, run_stop_token(), url, gui,
                      [&] { return http_get_to_part(url, path, policy.timeouts, with_md5); });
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

std::string saved_video_path(const FileToSave& f) {
  if (exists_at(f.hozon_path)) return f.hozon_path;
  for (const std::string& extension : video_extensions()) {
    const std::string other = with_extension(f.hozon_path, extension);
    if (exists_at(other)) return other;
  }
  return "";
}

namespace {

// Post-processing of an image that is (still) on disk; whether it may have
// rewritten the file.
bool post_if_present(const FileToSave& f, Gui& gui) {
  return exists_at(f.hozon_path) && after_down(f.url, f.meta, f.fol_st, gui);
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

FileToSave image_file(const std::string& img_url, const PhotoMeta& meta,
                      const std::string& fol_st) {
  return {FileToSave::Kind::image, img_url, hozon_path_for(img_url, fol_st), fol_st, meta, {}, {}};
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
  told.path = given.hozon_path;
  told.title = given.meta.title;
  // Post-processing ran over the file after its body arrived.
  bool rewritten = false;
  // Where the file is: hozon_path, unless a video's content named it else.
  std::string at = given.hozon_path;
  if (const std::string present = image ? (exists_at(at) ? at : "") : saved_video_path(given);
      !present.empty()) {
    at = present;
    if (given.album.empty()) {
      gui.mes(present + tr("重複をスルーします。"), 1);
    } else {
      gui.mes(tr("{1}をアルバム「{2}」に入れました。", present, given.album), 1);
    }
    told.kind = FileEvent::Kind::present;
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
    bool refused = false;
    bool garbage = false;
    Fetched fetched = Fetched::saved;
    const WgetPlace check = [&](const std::string& temp_path) {
      std::error_code ec;
      const auto size = fs::file_size(temp_path, ec);
      if (ec) throw FileError(temp_path + ": cannot be read: " + ec.message());
      auto to = checked_path(f, f.url, read_head(temp_path), size, gui);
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
        if (!exists_at(f.hozon_path)) fetched = Fetched::failed;
        garbage = remove_if_garbage(f.hozon_path, gui);
        rewritten = post_if_present(f, gui);
      } else {
        wget_video_down(f.url, f.hozon_path, gui, check);
        if (!exists_at(at)) fetched = Fetched::failed;
        garbage = remove_if_garbage(at, gui);
        // A refused body was never a file: there is nothing to look up.
        if (!refused) duplicate_check(at, gui);
      }
    } else if (fetched_by_builtin_route(f)) {
      // The built-in route: the duplicate check runs on the whole body before
      // it is put in place, before any garbage test. A fetch that failed is
      // still checked, which reports that there is no file to read; the
      // service's placeholder image was never saved and is not checked, nor
      // is a body refused for what it is.
      const auto transfer = [&] {
        return fetch ? fetch(f) : fetch_now(f.url, f.hozon_path, body_digest_wanted(f), gui);
      };
      fetched = put_in_place(transfer, f.url, f.hozon_path, &f, gui, &result.md5, &at);
      if (fetched == Fetched::failed) duplicate_check(f.hozon_path, gui);
    }
    // Videos get no garbage test on the built-in route and no post-processing.
    if (image) {
      if (remove_if_garbage(f.hozon_path, gui)) garbage = true;
      if (post_if_present(f, gui)) rewritten = true;
    }
    told.path = at;
    if (exists_at(at)) {
      told.kind = FileEvent::Kind::saved;
    } else if (refused || garbage || fetched == Fetched::refused ||
               fetched == Fetched::placeholder) {
      told.kind = FileEvent::Kind::refused;
    } else if (fetched == Fetched::failed) {
      told.kind = FileEvent::Kind::failed;
    } else {
      // Fetched whole, then removed: the duplicate store found its digest.
      told.kind = FileEvent::Kind::present;
    }
  }
  if (image && after_down(given.url, given.meta, given.fol_st, gui)) rewritten = true;
  result.kept = exists_at(at);
  if (result.kept) result.path = at;
  result.md5 = result.kept && result.fetched && given.digest
                   ? digest_after_post(at, std::move(result.md5), rewritten, gui)
                   : std::string();
  if (told.kind == FileEvent::Kind::saved) {
    std::error_code ec;
    const auto size = fs::file_size(at, ec);
    told.bytes = ec ? 0 : static_cast<long long>(size);
  }
  told.path = fs::path(told.path).lexically_normal().string();
  gui.file_event(told);
  return result;
}

Fetched urlopen_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
                     std::string* md5) {
  const bool with_md5 = md5 != nullptr || settings().hash_sqlite == 1;
  return put_in_place([&] { return fetch_now(down_url, hozon_path, with_md5, gui); }, down_url,
                      hozon_path, nullptr, gui, md5);
}

bool remove_if_garbage(const std::string& hozon_path, Gui& gui) {
  std::error_code ec;
  const fs::path path(hozon_path);
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kGarbageMax) return false;
  gui.mes(hozon_path + tr(":ゴミファイルを削除します。"), 1);
  try {
    std::error_code rm;
    fs::remove(path, rm);
    if (rm) throw FileError(hozon_path + ": cannot be deleted: " + rm.message());
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return true;
}

}  // namespace quillaby
