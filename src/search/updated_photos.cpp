#include "search/updated_photos.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/sign_in.h"
#include "core/i18n.h"
#include "search/page_loop.h"
#include "search/request.h"
#include "search/upload_windows.h"

namespace quillaby {

void walk_updated_photos(
    long long since, const std::string& fol_st, const std::string& name, Gui& gui,
    const std::optional<SourceKey>& record_as, const PhotoSavedHook& photo_saved,
    const std::function<std::string(long long page, const UploadWindow& window)>& stream_window) {
  // Unsigned, the service refuses the method: asking would only report an
  // error on every run.
  if (!api_signing_on()) return;
  PhotoSource updated;
  updated.name = name;
  updated.record_as = record_as;
  updated.photo_saved = photo_saved;
  updated.request = [since](long long page) {
    return own_list_request("flickr.photos.recentlyUpdated", "&min_date=" + std::to_string(since),
                            page);
  };
  if (stream_window) {
    // Past its reach the method lists nothing older, and it has no upper
    // bound to walk it in parts: the photostream's windows reach every
    // photo, and its last update tells which changed.
    updated.window_request = stream_window;
    // Unsorted by upload: the first page is the method's, in update order,
    // and tells nothing of which upload dates the windows still need.
    updated.upload_order = [] { return UploadOrder::unsorted; };
    updated.keep = [since](const nlohmann::json& photo) {
      // An upload is a photo's first update; a photo that tells neither is
      // handled rather than missed.
      auto updated_at = unix_seconds(photo, "lastupdate");
      if (!updated_at) updated_at = upload_date(photo);
      return !updated_at || *updated_at >= since;
    };
    auto told = std::make_shared<bool>(false);
    updated.complete = [told](nlohmann::json& answer, Gui& g) {
      if (*told) return;
      *told = true;
      // An answer without a total is the page loop's to report.
      long long total = 0;
      try {
        total = answer_total(answer);
      } catch (...) {
        return;
      }
      if (total > kResultCap)
        g.mes(
            tr("変更された写真が{1}枚を超えるので、フォトストリーム全体から探します。", kResultCap),
            1);
    };
  }
  photo_page_loop(updated, fol_st, gui);
}

}  // namespace quillaby
