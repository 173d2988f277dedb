#include "search/updated_photos.h"

#include <string>

#include "account/sign_in.h"
#include "search/page_loop.h"
#include "search/request.h"

namespace quillaby {

void walk_updated_photos(long long since, const std::string& fol_st, const std::string& name,
                         Gui& gui, const std::optional<SourceKey>& record_as,
                         const PhotoSavedHook& photo_saved) {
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
  photo_page_loop(updated, fol_st, gui);
}

}  // namespace quillaby
