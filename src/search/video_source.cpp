#include "search/video_source.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/errors.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/text.h"
#include "core/url.h"
#include "search/page_loop.h"
#include "search/request.h"

namespace quillaby {

namespace {

using nlohmann::json;

// getSizes' video labels, best first: today's and the older ones.
constexpr std::array<std::string_view, 12> kVideoLabels = {
    "1080p",      "HD MP4", "720p",    "Site MP4",    "360p", "288p",
    "Mobile MP4", "700",    "appletv", "iphone_wifi", "300",  "100"};

// getStreamInfo's stream types, best first.
constexpr std::array<std::string_view, 7> kStreamTypes = {"orig", "1080p", "720p", "360p",
                                                          "288p", "700",   "300"};

// A text member of an object, or nothing.
std::optional<std::string> text_of(const json& object, const char* name) {
  const auto m = object.find(name);
  if (m == object.end() || !m->is_string() || m->get_ref<const std::string&>().empty())
    return std::nullopt;
  return m->get<std::string>();
}

// A dimension as the service gives it: a number, digits as text, or ""
// (some entries give none). Either form is held to one bound, so that an
// area of two never overflows.
long long dimension(const json& entry, const char* name) {
  const auto m = entry.find(name);
  if (m == entry.end()) return 0;
  long long v = 0;
  if (m->is_number_unsigned() || m->is_number_integer())
    v = m->get<long long>();
  else if (m->is_string())
    v = parse_digits(m->get_ref<const std::string&>()).value_or(0);
  return std::clamp<long long>(v, 0, 1'000'000);
}

const json& array_in(const json& answer, const char* outer, const char* inner) {
  const json& o = answer_member(answer, outer);
  const auto a = o.find(inner);
  if (a == o.end() || !a->is_array())
    throw ParseError(std::string("photo service answer: ") + outer + "." + inner +
                     " is not an array");
  return *a;
}

// An address and the label (or stream type) it was chosen by.
using Choice = std::pair<std::string, std::string>;

std::optional<Choice> best_size_choice(const json& answer) {
  // Rank 0 is "Video Original", 1 to 12 the known labels; an unknown label
  // comes after them, the larger first, and one without a size last.
  struct Best {
    std::size_t rank;
    long long area;
  };
  std::optional<Best> best;
  std::optional<Choice> source;
  for (const json& entry : array_in(answer, "sizes", "size")) {
    if (!entry.is_object() || text_of(entry, "media") != "video") continue;
    const std::string label = text_of(entry, "label").value_or("");
    if (label == "Video Player") continue;
    const auto address = text_of(entry, "source");
    if (!address) continue;
    Best here{kVideoLabels.size() + 1, 0};
    if (label == kVideoOriginalLabel) {
      here.rank = 0;
    } else if (const auto at = std::find(kVideoLabels.begin(), kVideoLabels.end(), label);
               at != kVideoLabels.end()) {
      here.rank = static_cast<std::size_t>(at - kVideoLabels.begin()) + 1;
    } else {
      here.area = dimension(entry, "width") * dimension(entry, "height");
    }
    if (!best || here.rank < best->rank || (here.rank == best->rank && here.area > best->area)) {
      best = here;
      source = Choice{*address, label};
    }
  }
  return source;
}

std::optional<Choice> best_stream_choice(const json& answer) {
  std::optional<Choice> found;
  std::size_t found_rank = kStreamTypes.size();
  for (const json& stream : array_in(answer, "streams", "stream")) {
    if (!stream.is_object()) continue;
    const auto type = text_of(stream, "type");
    const auto address = text_of(stream, "_content");
    if (!type || !address) continue;
    const auto at = std::find(kStreamTypes.begin(), kStreamTypes.end(), *type);
    const auto rank = static_cast<std::size_t>(at - kStreamTypes.begin());
    if (rank < found_rank) {
      found_rank = rank;
      found = Choice{*address, *type == "orig" ? kVideoOriginalLabel : *type};
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> best_video_size(const json& answer) {
  const auto choice = best_size_choice(answer);
  return choice ? std::optional<std::string>(choice->first) : std::nullopt;
}

std::optional<std::string> best_video_stream(const json& answer) {
  const auto choice = best_stream_choice(answer);
  return choice ? std::optional<std::string>(choice->first) : std::nullopt;
}

std::string video_download_address(const std::string& id, const std::string& secret, Gui& gui,
                                   std::string* quality) {
  // An unreadable answer (an error page, a refusal) only means this route
  // offers nothing: the next one is tried.
  const auto ask = [&](const std::string& method, const std::string& params,
                       std::optional<Choice> (*pick)(const json&)) {
    const std::string body = fetch_answer(method_request(method, params), gui, CallKind::lookup);
    if (body.empty()) return std::optional<Choice>();
    try {
      return pick(parse_answer(body));
    } catch (const ParseError&) {
      return std::optional<Choice>();
    }
  };
  const auto chosen = [quality](const Choice& c) {
    if (quality) *quality = c.second;
    return c.first;
  };
  if (quality) quality->clear();
  const std::string photo_id = "&photo_id=" + encode_component(id);
  if (auto c = ask("flickr.photos.getSizes", photo_id, &best_size_choice)) return chosen(*c);
  if (run_stopped()) return "";
  if (!secret.empty()) {
    if (auto c = ask("flickr.video.getStreamInfo", photo_id + "&secret=" + encode_component(secret),
                     &best_stream_choice))
      return chosen(*c);
  }
  if (run_stopped()) return "";
  // The web site's address names no quality.
  return video_address(id);
}

}  // namespace quillaby
