#pragma once
// Where a video's file is fetched from. The web site's download address
// serves the file only to a browser signed in to the site; the service's
// API names addresses that serve it to anyone allowed to see the video.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/gui.h"

namespace quillaby {

// getSizes' label of a video's original file.
inline constexpr const char* kVideoOriginalLabel = "Video Original";

// The `source` of the best video entry of a flickr.photos.getSizes answer:
// "Video Original" when listed, else the best label known to us, else the
// largest of the labels we do not know. Never the "Video Player" entry, nor
// an entry's `url` (the photo's page). Nothing when no entry qualifies.
// Throws ParseError for an answer that is not a getSizes answer.
std::optional<std::string> best_video_size(const nlohmann::json& answer);

// The address of the best stream of a flickr.video.getStreamInfo answer
// (streams.stream[] of {"type", "_content"}), by type, or nothing. Throws
// ParseError as best_video_size does.
std::optional<std::string> best_video_stream(const nlohmann::json& answer);

// The address to fetch video `id` from, asked of the service now: getSizes'
// best video entry; failing that, getStreamInfo's best stream (with the
// photo's `secret`, when known); last, the web site's download address.
// Each request is an API call as any other (paced, retried); a route that
// fails or offers nothing hands on to the next without a report of its own.
// "" when Stop ended the asking: there is nothing to fetch. `quality`, when
// given, is set to the label the address was chosen by (a stream's type,
// kVideoOriginalLabel for "orig"), or "" for the web site's address.
std::string video_download_address(const std::string& id, const std::string& secret, Gui& gui,
                                   std::string* quality = nullptr);

}  // namespace quillaby
