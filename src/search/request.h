#pragma once
// Everything that crosses the boundary to the photo service: the search
// request for one page, the answer's wrapper and members, and the addresses
// of standard images and videos. Addresses start with the [advanced] bases.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/gui.h"

namespace quillaby {

struct Settings;

// The filter parts of a search request, computed once per search.
struct FilterParts {
  std::string sort, media, style, color, orientation, license;
  std::string safety;  // [advanced] safe_search, or nothing
};

FilterParts filter_parts(const Settings& s);

// How a search's results are ordered by upload date.
enum class UploadOrder { newest_first, oldest_first, unsorted };
// The order the sort part asks for: newest first for "&sort=date-posted-desc",
// oldest first for "&sort=date-posted-asc"; other sorts say nothing of it.
UploadOrder upload_order(const FilterParts& parts);

// Results uploaded from `min` to `max`, both inclusive, in whole Unix
// seconds (as the service reads min_upload_date and max_upload_date).
struct UploadWindow {
  long long min = 0;
  long long max = 0;
};

// The service's first day (2004-02-01 00:00 UTC): nothing was uploaded before.
inline constexpr long long kFirstUploadDay = 1075593600;

// The request address for page `page`. `text_st` (already percent-encoded),
// the API key and the coordinates are inserted unchanged. A request in place
// mode sets parts.sort to "&sort=date-posted-desc", so the later pages of the
// same search keep that sort part whatever their mode. With `window` the
// request asks only for the results uploaded within it; without one a place
// request still names kFirstUploadDay, since a geo query without a date gets
// only the last 12 hours.
std::string search_request(const std::string& text_st, Mode mode, FilterParts& parts,
                           const std::string& lat_st, const std::string& lng_st, long long page,
                           const std::optional<UploadWindow>& window = std::nullopt);

// A request of another method of the service: the same endpoint, wrapper and
// key as a search, then `params` ("&name=value"..., inserted unchanged).
std::string method_request(const std::string& method, const std::string& params);
// A list method's request for page `page`: method_request, then the same 500
// results a page and extras as a search.
std::string list_request(const std::string& method, const std::string& params, long long page);

// A list of the signed-in account's own photos: list_request, and signed
// in, every safety level (the service's default hides moderate and
// restricted photos even from their owner). No content type is named, so
// screenshots and illustrations come as photos do.
std::string own_list_request(const std::string& method, const std::string& params, long long page);

// Removes the leading "foo(" and one ")" at the very end of the text, or just
// before a final line break.
std::string unwrap_jsonp(const std::string& body);

// Unwraps and parses an answer. Throws ParseError.
nlohmann::json parse_answer(const std::string& body);

// The most photos one page of a list answer may hold: the service sends 500
// at most, so more is no page of its own.
inline constexpr std::size_t kMostPageEntries = 1000;

// A page answer read leniently: its text's invalid UTF-8 sequences, and
// escapes of a lone surrogate (a service cutting inside an emoji sends
// "\ud800"), are read as U+FFFD, so that one bad title costs no other photo.
// `mended` tells whether anything was replaced. Throws ParseError, also
// when <key>.photo holds more than kMostPageEntries entries: that is found
// while reading, so such a page is never held whole.
struct PageAnswer {
  nlohmann::json doc;
  bool mended = false;
};
PageAnswer parse_page_answer(const std::string& body, const std::string& key);

// The text with each invalid UTF-8 sequence and each escape of a lone
// surrogate inside a JSON string replaced by U+FFFD; nothing when the text
// needs no change.
std::optional<std::string> mended_json_text(std::string_view text);
// The member of a list answer that holds total and photo: "photos" for a
// search, favourites, a gallery or a group pool; an album's answer holds
// them under "photoset".
inline constexpr const char* kPhotosKey = "photos";

// <key>.total as a whole number (a number or digits as text). Throws
// ParseError; for a "stat":"fail" answer the message carries the service's
// code and message.
long long answer_total(const nlohmann::json& answer, const std::string& key = kPhotosKey);
// The <key>.photo array. Throws ParseError as answer_total does.
const nlohmann::json& answer_photos(const nlohmann::json& answer,
                                    const std::string& key = kPhotosKey);
// The answer's member `key` as an object, for the lookup methods' answers.
// Throws ParseError as answer_total does (a stat:fail answer gives the
// service's code and message).
const nlohmann::json& answer_member(const nlohmann::json& answer, const std::string& key);

// A member that may come as text or as a number, as text. Throws ParseError
// for any other kind; `name` goes into the message.
std::string member_text(const nlohmann::json& value, const std::string& name);

// Whether the answer is "stat":"fail" with this code.
bool is_fail_answer(const std::string& body, int code);

// The service's "temporarily unavailable" answer ("stat":"fail", code 105):
// its message, or nothing for any other answer.
std::optional<std::string> service_busy_message(const std::string& body);

// A value from an answer as an error message shows it: a scalar as JSON, cut
// to 200 bytes; an object or array by its kind and size only, since writing
// it out would walk a nesting that may be deeper than the stack allows.
std::string value_for_message(const nlohmann::json& value);

// https://farm{farm}.../server/id_secret.jpg, from settings().static_base.
std::string standard_image_address(const std::string& farm, const std::string& server,
                                   const std::string& id, const std::string& secret);
// .../video_download.gne?id=<id>, from settings().web_base.
std::string video_address(const std::string& id);

}  // namespace quillaby
