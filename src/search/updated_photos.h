#pragma once
// The signed-in account's photos the service reports as changed since a
// point: a backup that asks its photostream only for what was uploaded since
// its last run would otherwise never see an older photo whose title, tags or
// licence changed, or whose image was replaced under a new address.
#include <functional>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "search/page_loop.h"

namespace quillaby {

class Gui;

// Walks flickr.photos.recentlyUpdated from `since` (Unix seconds) as any
// list is walked (`name` is the list's name in the progress report), saving
// into the photostream's folder fol_st: a photo whose files are there is
// skipped as saved, its sidecars (and EXIF, when on) written afresh from the
// answer; one whose files are not (replaced, so under a new address, or
// lost) is fetched, and recorded as a file of `record_as` (the photostream).
// Nothing is asked without signing, which the method needs.
// `photo_saved`, when set, hears of each photo as PhotoSource::photo_saved.
// The method reaches only the newest changes; with more changed than it
// reaches and `stream_window` set (the photostream's request of a page of an
// upload-date window), the photostream is walked window by window instead,
// keeping the photos last updated at or after `since`.
void walk_updated_photos(
    long long since, const std::string& fol_st, const std::string& name, Gui& gui,
    const std::optional<SourceKey>& record_as = std::nullopt,
    const PhotoSavedHook& photo_saved = {},
    const std::function<std::string(long long page, const UploadWindow& window)>& stream_window =
        {});

}  // namespace quillaby
