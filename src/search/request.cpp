#include "search/request.h"

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "account/sign_in.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/sizes.h"
#include "core/text.h"
#include "core/url.h"

namespace quillaby {

namespace {

// The tail of every list request before its page number: 500 results a page
// and the members each photo should bring, its sizes in their extras order.
// "media" keeps its place in front of url_3k, where it stood before the
// sizes from 3K up were asked for, so the text sent stays the same.
const std::string& list_tail_text() {
  static const std::string tail = [] {
    std::string t = "&per_page=500&extras=description,date_upload,date_taken,owner_name,tags";
    for (const PhotoSize* size : sizes_by(&PhotoSize::extras_rank)) {
      if (size->member == "url_3k") t += ",media";
      t += ',';
      t += size->member;
    }
    return t + "&page=";
  }();
  return tail;
}

// The members a photo's sidecars are built from, asked for only when
// sidecars are written: they come with the list, so no photo costs a request.
// safety_level counts 0 to 2 where safe_search counts 1 to 3.
const char* const kSidecarExtras =
    ",license,geo,last_update,views,machine_tags,path_alias,original_format,o_dims,safety_level";

// list_tail_text(), with the sidecars' extras when they are written; with
// the EXIF tool's place otherwise, when it runs (date_taken is always asked).
std::string list_tail() {
  std::string tail = list_tail_text();
  if (settings().metadata_json || settings().metadata_xmp)
    tail.insert(tail.rfind("&page="), kSidecarExtras);
  else if (settings()._exif == 1)
    tail.insert(tail.rfind("&page="), ",geo");
  // The counts tell which photos are worth asking for comments and faves.
  const Settings& s = settings();
  if (s.metadata_json && (s.social_comments || s.social_faves))
    tail.insert(tail.rfind("&page="), ",count_comments,count_faves");
  return tail;
}

// What sort's choice `n` asks of the service.
std::string sort_wire(long long n) {
  Settings s;
  s.sort = n;
  return setting_wire(s, "sort");
}

// Newest uploads first: sort's first choice, and what a place search asks
// for whatever sort says.
const std::string& default_sort() {
  static const std::string sort = sort_wire(0);
  return sort;
}

// The service names the failure itself in a "stat":"fail" answer; the message
// tells a user with a wrong key why nothing came.
[[noreturn]] void fail_unreadable(const nlohmann::json& answer, const std::string& what) {
  if (answer.is_object() && answer.value("stat", std::string()) == "fail") {
    std::string code = "?";
    std::string message;
    if (const auto c = answer.find("code"); c != answer.end())
      code = c->is_string() ? c->get<std::string>() : value_for_message(*c);
    if (const auto m = answer.find("message"); m != answer.end())
      message = m->is_string() ? m->get<std::string>() : value_for_message(*m);
    throw ParseError("photo service answered stat:fail, code " + code + ": " + redact(message));
  }
  throw ParseError("photo service answer: " + what);
}

}  // namespace

// The result refers into `answer`, which must outlive it. Each check fails through
// fail_unreadable, so a stat:fail answer, which lacks the key, reports the service's reason
// instead of the missing member.
const nlohmann::json& answer_member(const nlohmann::json& answer, const std::string& key) {
  if (!answer.is_object()) fail_unreadable(answer, "not a JSON object");
  const auto p = answer.find(key);
  if (p == answer.end()) fail_unreadable(answer, "no " + key + " member");
  if (!p->is_object()) fail_unreadable(answer, key + " is not an object");
  return *p;
}

FilterParts filter_parts(const Settings& s) {
  FilterParts p;
  p.sort = setting_wire(s, "sort");
  if (p.sort.empty()) p.sort = default_sort();
  p.media = setting_wire(s, "media");
  p.style = setting_wire(s, "style");
  p.color = setting_wire(s, "color");
  p.orientation = setting_wire(s, "orientation");
  p.license = setting_wire(s, "license");
  if (s.safe_search >= 1 && s.safe_search <= 3)
    p.safety = "&safe_search=" + std::to_string(s.safe_search);
  return p;
}

UploadOrder upload_order(const FilterParts& parts) {
  if (parts.sort == default_sort()) return UploadOrder::newest_first;
  static const std::string oldest_first = sort_wire(1);
  if (parts.sort == oldest_first) return UploadOrder::oldest_first;
  return UploadOrder::unsorted;
}

std::string search_request(const std::string& text_st, Mode mode, FilterParts& parts,
                           const std::string& lat_st, const std::string& lng_st, long long page,
                           const std::optional<UploadWindow>& window) {
  std::string url = method_request("flickr.photos.search", "");
  switch (mode) {
    case Mode::user:
      url += "&user_id=" + text_st;
      break;
    case Mode::search:
      url += "&text=" + text_st;
      break;
    case Mode::tag:
      url += "&tags=" + text_st;
      break;
    case Mode::place:
      parts.sort = default_sort();
      break;
  }
  url += parts.sort + parts.media + parts.style + parts.color + parts.orientation + parts.license +
         parts.safety;
  if (mode == Mode::place) url += "&lat=" + lat_st + "&lon=" + lng_st;
  if (window) {
    url += "&min_upload_date=" + std::to_string(window->min) +
           "&max_upload_date=" + std::to_string(window->max);
  } else if (mode == Mode::place) {
    url += "&min_upload_date=" + std::to_string(kFirstUploadDay);
  }
  url += list_tail() + std::to_string(page);
  return url;
}

// The callback name foo is what unwrap_jsonp strips from the answer, so the two must change
// together.
std::string method_request(const std::string& method, const std::string& params) {
  const Settings& s = settings();
  return s.api_base + "/services/rest/?jsoncallback=foo&format=json&method=" + method +
         "&api_key=" + s.api_st + params;
}

std::string list_request(const std::string& method, const std::string& params, long long page) {
  return method_request(method, params) + list_tail() + std::to_string(page);
}

std::string own_list_request(const std::string& method, const std::string& params, long long page) {
  std::string url = list_request(method, params, page);
  // Unsigned, the service shows only public photos whatever is asked, and
  // a public search's choice of levels is not the account's.
  if (api_signing_on()) url += "&safe_search=3";
  return url;
}

std::string unwrap_jsonp(const std::string& body) {
  std::string text = body;
  if (text.rfind("foo(", 0) == 0) text.erase(0, 4);
  // `end` steps back over a final line break without removing it: for foo({}) plus a line break,
  // {} and the break remain, and the JSON parser skips the break as white space.
  std::size_t end = text.size();
  if (end >= 1 && text[end - 1] == '\n') {
    --end;
    if (end >= 1 && text[end - 1] == '\r') --end;
  }
  if (end >= 1 && text[end - 1] == ')') text.erase(end - 1, 1);
  return text;
}

namespace {

ParseError not_json(const std::string& body) {
  return ParseError("photo service answer is not JSON (" + std::to_string(body.size()) +
                    " bytes): " + redact(body.substr(0, 200)));
}

}  // namespace

nlohmann::json parse_answer(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(unwrap_jsonp(body), nullptr, false);
  if (doc.is_discarded()) throw not_json(body);
  return doc;
}

namespace {

// The code unit of the four hexadecimal digits at `at`, if they are there.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

namespace {

// Whether the text holds an escape of a surrogate ("\\ud800" to "\\udfff"),
// in a string or not, paired or not: without one, and with valid UTF-8,
// there is nothing to mend, and a page of 500 photos is not copied for it.
bool has_surrogate_escape(std::string_view s) {
  for (std::size_t at = s.find('\\'); at != std::string_view::npos; at = s.find('\\', at + 1)) {
    if (at + 1 < s.size() && s[at + 1] == 'u') {
      const auto unit = hex4(s, at + 2);
      if (unit && (is_high_surrogate(*unit) || is_low_surrogate(*unit))) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> mended_json_text(std::string_view text) {
  const bool valid = is_utf8(text);
  if (valid && !has_surrogate_escape(text)) return std::nullopt;
  std::string sanitized;
  if (!valid) sanitized = utf8_sanitize(text);
  const std::string_view s = valid ? text : std::string_view(sanitized);
  // Invalid UTF-8 always has a sequence replaced.
  bool changed = !valid;
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 == n) {
      out += c;
      continue;
    }
    // An escape: anything but \u is two characters the parser judges.
    const auto unit = s[i + 1] == 'u' ? hex4(s, i + 2) : std::nullopt;
    if (!unit) {
      out.append(s, i, 2);
      ++i;
      continue;
    }
    if (is_high_surrogate(*unit) && i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u') {
      if (const auto low = hex4(s, i + 8); low && is_low_surrogate(*low)) {
        out.append(s, i, 12);
        i += 11;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      out += "\\ufffd";
      changed = true;
    } else {
      out.append(s, i, 6);
    }
    i += 5;
  }
  if (!changed) return std::nullopt;
  return out;
}

PageAnswer parse_page_answer(const std::string& body, const std::string& key) {
  PageAnswer page;
  std::string text = unwrap_jsonp(body);
  if (auto mended = mended_json_text(text)) {
    text = std::move(*mended);
    page.mended = true;
  }
  // Counted as they are read: <key> is a member of the answer (depth 1),
  // photo a member of it (depth 2), and each entry sits at depth 3.
  std::string outer, inner;
  std::size_t entries = 0;
  using Event = nlohmann::json::parse_event_t;
  const auto count = [&](int depth, Event event, nlohmann::json& parsed) {
    if (event == Event::key && depth <= 2) {
      (depth == 1 ? outer : inner) = parsed.is_string() ? parsed.get<std::string>() : "";
      if (depth == 1) inner.clear();
    } else if (depth == 3 && outer == key && inner == "photo" &&
               (event == Event::object_start || event == Event::array_start ||
                event == Event::value)) {
      if (++entries > kMostPageEntries)
        throw ParseError("photo service answer lists more than " +
                         std::to_string(kMostPageEntries) +
                         " photos on one page; the page is not read");
    }
    return true;
  };
  page.doc = nlohmann::json::parse(text, count, false);
  if (page.doc.is_discarded()) throw not_json(body);
  return page;
}

long long answer_total(const nlohmann::json& answer, const std::string& key) {
  const nlohmann::json& photos = answer_member(answer, key);
  const auto t = photos.find("total");
  if (t == photos.end()) fail_unreadable(answer, "no " + key + ".total member");
  // A number outside the range of long long is no total we can count to.
  if (t->is_number_unsigned()) {
    const auto v = t->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      return static_cast<long long>(v);
  } else if (t->is_number_integer()) {
    return t->get<long long>();
  } else if (t->is_number_float()) {
    constexpr double k2to63 = 9223372036854775808.0;
    const double v = t->get<double>();
    if (v >= -k2to63 && v < k2to63) return static_cast<long long>(v);
  } else if (t->is_string()) {
    if (const auto v = parse_digits(t->get_ref<const std::string&>())) return *v;
  }
  fail_unreadable(answer, key + ".total is not a whole number: " + value_for_message(*t));
}

// An empty array is a valid result. The reference points into `answer`, as answer_member's does.
const nlohmann::json& answer_photos(const nlohmann::json& answer, const std::string& key) {
  const nlohmann::json& photos = answer_member(answer, key);
  const auto p = photos.find("photo");
  if (p == photos.end()) fail_unreadable(answer, "no " + key + ".photo member");
  if (!p->is_array()) fail_unreadable(answer, key + ".photo is not an array");
  return *p;
}

std::string member_text(const nlohmann::json& value, const std::string& name) {
  if (value.is_string()) return value.get<std::string>();
  // An id sent as 123 and one sent as "123" come out as the same text.
  if (value.is_number()) return value.dump();
  throw ParseError("photo member " + name +
                   " is neither text nor a number: " + value_for_message(value));
}

namespace {

// The answer as a document when it is a stat:fail answer with `code`.
std::optional<nlohmann::json> fail_answer(const std::string& body, int code) {
  // Cheap test first: most answers are pages of photos.
  if (body.find("\"fail\"") == std::string::npos) return std::nullopt;
  // The quoted word may also be a photo's title, so the parsed stat member decides. A body that
  // does not parse is no object and counts as no failure answer.
  nlohmann::json doc = nlohmann::json::parse(unwrap_jsonp(body), nullptr, false);
  if (!doc.is_object() || doc.value("stat", std::string()) != "fail") return std::nullopt;
  const auto c = doc.find("code");
  // The code may come as 105 or as "105"; both match.
  if (c == doc.end() ||
      !((c->is_number() && *c == code) || (c->is_string() && *c == std::to_string(code))))
    return std::nullopt;
  return doc;
}

}  // namespace

bool is_fail_answer(const std::string& body, int code) {
  return fail_answer(body, code).has_value();
}

std::optional<std::string> service_busy_message(const std::string& body) {
  const auto doc = fail_answer(body, 105);
  if (!doc) return std::nullopt;
  const auto m = doc->find("message");
  return "stat:fail code 105" +
         (m != doc->end() && m->is_string() ? ": " + redact(m->get<std::string>()) : std::string());
}

std::string value_for_message(const nlohmann::json& value) {
  if (value.is_object()) return "an object of " + std::to_string(value.size()) + " members";
  if (value.is_array()) return "an array of " + std::to_string(value.size()) + " elements";
  return redact(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 200));
}

std::string standard_image_address(const std::string& farm, const std::string& server,
                                   const std::string& id, const std::string& secret) {
  std::string host = settings().static_base;
  // The search resumes behind the inserted text, so the loop ends even if `farm` contains the
  // placeholder. The 6 below is the placeholder's length.
  for (auto at = host.find("{farm}"); at != std::string::npos;
       at = host.find("{farm}", at + farm.size()))
    host.replace(at, 6, farm);
  return host + "/" + server + "/" + id + "_" + secret + ".jpg";
}

std::string video_address(const std::string& id) {
  return settings().web_base + "/video_download.gne?id=" + id;
}

}  // namespace quillaby
