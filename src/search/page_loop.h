#pragma once
// One run over the pages of a list of photos (a search, an album, a user's
// favourites, ...): the page loop and the dispatch of each photo's files.
#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "core/gui.h"
#include "download/save.h"
#include "search/pacing.h"
#include "search/request.h"

namespace quillaby {

// What a list's photo_saved hears: the photo as the answer lists it and what
// became of each of its files.
using PhotoSavedHook =
    std::function<void(const nlohmann::json& photo, const std::vector<SavedFile>& files, Gui& gui)>;

// Where the pages of one run come from. Every source goes through the same
// page loop: the same ends, pacing, stop checks and photo rules.
struct PhotoSource {
  // The list's readable name, for the progress report.
  std::string name;
  // The request address of page `page`. Called when the page is requested,
  // so it may read what the window shows at that moment.
  std::function<std::string(long long page)> request;
  // The member of the answer that holds total and photo.
  std::string answer_key = "photos";
  // Optional: completes a parsed answer before it is read (a single photo's
  // sizes become a page of one photo). A throw is reported and the page then
  // counts as unreadable.
  std::function<void(nlohmann::json& answer, Gui& gui)> complete;
  // Optional: with make_folder 1, gives the sub-folder's name (fol_st) from
  // the first page's answer, for lists whose name comes with their photos;
  // the folder is then made. A throw is reported and fol_st stays as given.
  std::function<std::string(const nlohmann::json& answer)> folder_name;
  // Optional: the request of page `page` of the results uploaded within
  // `window`. A list that has it and whose first page reports more results
  // than one query reaches (with the whole page range asked for) is walked
  // window by window.
  std::function<std::string(long long page, const UploadWindow& window)> window_request;
  // Optional, with window_request: how the list is sorted, read when the
  // windows begin. Unset counts as unsorted.
  std::function<UploadOrder()> upload_order;
  // Optional: whether a listed photo is one of this list's; one it refuses
  // counts as listed (the walk's ends and repeats are the answer's) but its
  // files are not handled. For a list walked through a wider one.
  std::function<bool(const nlohmann::json& photo)> keep;
  // Optional: told, once each photo's files have all had their turn, the
  // photo as the answer lists it and what became of each of its files (none
  // when it has none). Not told of a photo a stop left unfinished.
  PhotoSavedHook photo_saved;
  // Optional: the album this list is, for the photos' sidecars. Asked each
  // time a photo's sidecars are written, so it may learn the album's title
  // from the first answer.
  std::function<std::optional<AlbumRef>()> album;
  // Set: the title of the album whose folder gets a link to each file kept
  // (FileToSave::album).
  std::string links_into_album;
  // Optional: how the catalogue knows this list from one run to the next.
  // Unset, its files are still recorded, and every run walks it whole.
  std::optional<SourceKey> catalog_key;
  // Optional, without catalog_key: the source whose files this list's files
  // count as (an account's albums and its update step save into the
  // photostream's folder), so that when the check marks one, that source's
  // next run fetches it again. The list itself is neither walked in part nor
  // noted complete.
  std::optional<SourceKey> record_as;
  // Set: the list is walked whole, even when its catalogue key would let a
  // re-run ask only for what is new, so that the walk sees every photo.
  bool walk_whole = false;
  // Optional: a last step of a walk that reached the end of its list, told
  // the earliest upload date the run asked for when it asked only for what
  // was new. It runs before the run is noted complete, so that an error it
  // reports leaves the next run to ask from the same point again.
  std::function<void(std::optional<long long> since, Gui& gui)> finish;
};

// The page loop over `source`, saving into the sub-folder fol_st (already
// made, unless source.folder_name names it).
void photo_page_loop(const PhotoSource& source, std::string fol_st, Gui& gui);

// Runs one search from its first result page to its end. text_st is the
// percent-encoded query, fol_text the readable name the sub-folder is named
// after. The mode is the window's, read for every page.
void flicker_main_loop(const std::string& text_st, const std::string& fol_text, Gui& gui);
// The same with the mode fixed for the whole search when fixed_mode is set
// (a user's or a tag's address names its kind whatever the window shows).
void search_main_loop(const std::string& text_st, const std::string& fol_text,
                      std::optional<Mode> fixed_mode, Gui& gui);

// A run found stopped: with mes_clear 1 the log is emptied.
void end_stopped(Gui& gui);

// The answer's text for a request address, or "" when the fetch failed (the
// failure reported, with the API key hidden as in the log line). Signed in,
// each attempt is signed; a token the service no longer accepts throws
// SignInRejected, which ends the run. `sent_at`, when given, is set to when
// the pacing clock let the (last) attempt go; `failure`, when given, is set
// to the failure reported, so that the caller adds no follow-on error of its
// own to it.
std::string fetch_answer(const std::string& url, Gui& gui, CallKind kind,
                         std::chrono::steady_clock::time_point* sent_at = nullptr,
                         std::exception_ptr* failure = nullptr);

// Makes the sub-folder fol_st (one level) when it is not a folder yet; a
// failure is reported and the run goes on.
void make_sub_folder(const std::string& fol_st, Gui& gui);

// The largest size photo i offers, in the size table's largest_rank order
// (core/sizes.h: url_o, url_6k down to url_3k, url_k, url_h, url_l, url_c,
// url_z, url_m), as its member's name and its address ("?zz=1" removed where
// the table says), or none. Throws ParseError for a member that is not text.
std::optional<std::pair<std::string, std::string>> max_size_sub(const nlohmann::json& i);

// The pause between pages. With page_wait unset it lasts until 5 seconds have
// passed since page_began; with page_wait 0 there is no pause and no message;
// otherwise it lasts page_wait seconds. Stop ends it at once. The pacing
// clock's (search/pacing.h), with the run's stop token.
void wait_func(Gui& gui, std::chrono::steady_clock::time_point page_began);

}  // namespace quillaby
