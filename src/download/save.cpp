#include "download/save.h"

#include <filesystem>
#include <system_error>

#include "catalog/catalog.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "download/external.h"
#include "download/naming.h"
#include "download/post.h"
#include "dupstore/store.h"
#include "net/http.h"
#include "net/retry.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

bool exists_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// The built-in fetch's body put in place; failures reported. With
// hash_sqlite 1 the duplicate check is part of it: the digest, computed as
// the body streamed, is stored in one transaction with the rename into
// place, and a duplicate never reaches its final name. The service's
// placeholder image is never saved: that is logged, not reported.
Fetched put_in_place(const std::function<PartFile()>& fetch, const std::string& down_url,
                     const std::string& hozon_path, Gui& gui, std::string* md5_out) {
  try {
    PartFile body = fetch();
    if (settings().hash_sqlite == 1) {
      const BodyPlacer place = [&](const std::string& temp_path, const std::string& md5) {
        place_unless_duplicate(md5, temp_path, hozon_path, gui);
      };
      body.commit(&place);
    } else {
      body.commit();
    }
    if (md5_out) *md5_out = body.md5();
    return Fetched::saved;
  } catch (const PlaceholderImage&) {
    gui.mes(down_url + tr(":提供されていない画像なので保存しません。"), 1);
    return Fetched::placeholder;
  } catch (...) {
    QB_ERROR_MES(gui);
    return Fetched::failed;
  }
}

// Post-processing of an image that is (still) on disk.
void post_if_present(const FileToSave& f, Gui& gui) {
  if (exists_at(f.hozon_path)) after_down(f.url, f.meta, f.fol_st, gui);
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

bool body_digest_wanted() {
  return settings().hash_sqlite == 1 || settings().metadata_json || catalog_enabled();
}

bool fetched_by_builtin_route(const FileToSave& f) {
  const long long wget_flag = settings().wget_flag;
  return wget_flag == 0 || (wget_flag != 1 && f.kind == FileToSave::Kind::video);
}

SaveResult down_main(const FileToSave& f, Gui& gui, const BodyFetch& fetch) {
  const bool image = f.kind == FileToSave::Kind::image;
  SaveResult result;
  if (exists_at(f.hozon_path)) {
    gui.mes(f.hozon_path + tr("重複をスルーします。"), 1);
  } else {
    result.fetched = true;
    gui.mes(tr("{1}をダウンロードします。", f.url), 1);
    const long long wget_flag = settings().wget_flag;
    if (wget_flag == 1) {
      // The external routes: garbage first; images are post-processed here and
      // get no duplicate check, videos get the duplicate check.
      if (image) {
        wget_down(f.url, f.hozon_path, gui);
        remove_if_garbage(f.hozon_path, gui);
        post_if_present(f, gui);
      } else {
        wget_video_down(f.url, f.hozon_path, gui);
        remove_if_garbage(f.hozon_path, gui);
        duplicate_check(f.hozon_path, gui);
      }
    } else if (fetched_by_builtin_route(f)) {
      // The built-in route: the duplicate check runs on the whole body before
      // it is put in place, before any garbage test. A fetch that failed is
      // still checked, which reports that there is no file to read; the
      // service's placeholder image was never saved and is not checked.
      const Fetched fetched =
          fetch ? put_in_place([&] { return fetch(f); }, f.url, f.hozon_path, gui, &result.md5)
                : urlopen_down(f.url, f.hozon_path, gui, &result.md5);
      if (fetched == Fetched::failed) duplicate_check(f.hozon_path, gui);
    }
    // Videos get no garbage test on the built-in route and no post-processing.
    if (image) {
      remove_if_garbage(f.hozon_path, gui);
      post_if_present(f, gui);
    }
  }
  if (image) after_down(f.url, f.meta, f.fol_st, gui);
  result.kept = exists_at(f.hozon_path);
  if (!result.kept) result.md5.clear();
  return result;
}

Fetched urlopen_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
                     std::string* md5) {
  return put_in_place(
      [&] {
        return with_retries(down_url, gui, [&] {
          return http_get_to_part(down_url, hozon_path, transfer_timeouts(), body_digest_wanted());
        });
      },
      down_url, hozon_path, gui, md5);
}

void remove_if_garbage(const std::string& hozon_path, Gui& gui) {
  std::error_code ec;
  const fs::path path(hozon_path);
  if (!fs::is_regular_file(path, ec)) return;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kGarbageMax) return;
  gui.mes(hozon_path + tr(":ゴミファイルを削除します。"), 1);
  try {
    std::error_code rm;
    fs::remove(path, rm);
    if (rm) throw FileError(hozon_path + ": cannot be deleted: " + rm.message());
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

}  // namespace quillaby
