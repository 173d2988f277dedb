#include "run/address.h"

#include <cstdint>
#include <vector>

#include "core/i18n.h"
#include "core/text.h"
#include "core/url.h"

namespace quillaby {

namespace {

// Longer than any address of the site; a longer text is not looked at.
constexpr std::size_t kMaxAddress = 2048;
// Photo, album and gallery ids are decimal numbers below 2^63.
constexpr std::size_t kMaxDigits = 19;
// Chosen names and group names are short; account ids are shorter still.
constexpr std::size_t kMaxName = 100;

bool all_digits(const std::string& s) {
  // The empty string is refused here because the loop below would let it through.
  if (s.empty() || s.size() > kMaxDigits) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A chosen name, a group's name or an account id: letters, digits, "_", "-"
// and "@" only, so it can name neither a path ("..", "/") nor a parameter.
bool is_name(const std::string& s) {
  if (s.empty() || s.size() > kMaxName) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// The path's segments; nothing when one is empty ("//"), apart from the one
// after a trailing "/".
std::optional<std::vector<std::string>> segments_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string::npos ? path.size() : slash;
    // In "photos//ann" the second slash is found at pos itself, so the whole path is refused. In
    // "photos/ann/" pos equals the size after "ann", the loop ends, and two segments are returned.
    if (end == pos) return std::nullopt;
    out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

SiteAddress make(AddressKind kind, std::string user, std::string id) {
  SiteAddress a;
  a.kind = kind;
  a.user = std::move(user);
  // The name takes its copy first, since the next line moves `id` away.
  a.name = id;
  a.id = std::move(id);
  return a;
}

std::optional<SiteAddress> photos_path(const std::vector<std::string>& s) {
  // s[0] == "photos"
  if (s.size() == 3 && s[1] == "tags") {
    std::string tag = form_decode_text(s[2]);
    if (tag.find_first_not_of('.') == std::string::npos) return std::nullopt;  // "", ".", ".."
    SiteAddress a;
    a.kind = AddressKind::tag;
    a.id = encode_query_text(tag);
    a.name = std::move(tag);
    return a;
  }
  if (s.size() < 2 || s[1] == "tags" || !is_name(s[1])) return std::nullopt;
  const std::string& user = s[1];
  if (s.size() == 2) return make(AddressKind::user, user, user);
  if (s.size() == 3 && s[2] == "favorites") return make(AddressKind::favorites, user, user);
  if (s.size() == 4 && (s[2] == "albums" || s[2] == "sets") && all_digits(s[3]))
    return make(AddressKind::album, user, s[3]);
  if (s.size() == 4 && s[2] == "galleries" && all_digits(s[3]))
    return make(AddressKind::gallery, user, s[3]);
  // A photo's page, also as the site shows it within a list ("/in/album-...").
  if (all_digits(s[2]) && (s.size() == 3 || (s.size() >= 5 && s[3] == "in")))
    return make(AddressKind::photo, user, s[2]);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_base58(const std::string& text) {
  // The place of a character is its digit, and case counts: "a" is 9 and "A" is 34. "21" reads as
  // 1 * 58 + 0 = 58.
  static const std::string alphabet = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = alphabet.find(c);
    if (digit == std::string::npos) return std::nullopt;
    // Tested before multiplying, because unsigned arithmetic would wrap silently: value * 58 +
    // digit fits exactly when value is at most (UINT64_MAX - digit) / 58. The length limit alone
    // is not enough, as 58^11 already exceeds 2^64.
    if (value > (UINT64_MAX - digit) / 58) return std::nullopt;
    value = value * 58 + digit;
  }
  return std::to_string(value);
}

std::optional<SiteAddress> recognise_address(const std::string& text) {
  if (text.size() > kMaxAddress) return std::nullopt;
  const std::string_view pasted = trim_view(text, " \t\r\n");
  // Pasted without a scheme it is still the site's address; any other
  // scheme than these two leaves a text no host of ours can come out of.
  std::size_t scheme_length = 0;
  for (const std::string_view scheme : {"https://", "http://"})
    if (scheme_length == 0 && starts_with_ignoring_case(pasted, scheme))
      scheme_length = scheme.size();
  std::string address = scheme_length == 0 ? "https://" : "";
  const std::size_t host_at = scheme_length == 0 ? 8 : scheme_length;
  // libcurl refuses a space or a control character; in a tag they are the
  // tag's own, and decoding gives them back.
  for (const char c : pasted) {
    const auto byte = static_cast<unsigned char>(c);
    address += byte <= 0x20 || byte == 0x7F ? encode_component(std::string_view(&c, 1))
                                            : std::string(1, c);
  }
  const auto parts = address_parts(address);
  if (!parts) return std::nullopt;
  // The host is all that stands between the scheme and the path: libcurl
  // would also take a user, an empty port or a third slash there.
  const std::string_view authority =
      std::string_view(address).substr(host_at, parts->host.size() + 1);
  if (!starts_with_ignoring_case(authority, parts->host) ||
      (authority.size() > parts->host.size() &&
       std::string_view("/?#").find(authority.back()) == std::string_view::npos))
    return std::nullopt;
  const std::string& host = parts->host;
  const std::string& path = parts->path;
  const auto segments = segments_of(path.substr(1));
  if (!segments || segments->empty()) return std::nullopt;
  const auto& s = *segments;

  if (host == "flic.kr") {
    if (s.size() != 2 || s[0] != "p") return std::nullopt;
    const auto id = decode_base58(s[1]);
    if (!id) return std::nullopt;
    return make(AddressKind::photo, "", *id);
  }
  if (host != "www.flickr.com" && host != "flickr.com") return std::nullopt;
  if (s[0] == "photos") return photos_path(s);
  if (s[0] == "groups" && s.size() == 3 && s[2] == "pool" && is_name(s[1]))
    return make(AddressKind::group, "", s[1]);
  return std::nullopt;
}

std::string address_message(const SiteAddress& a) {
  const char* word = "";
  switch (a.kind) {
    case AddressKind::none:
      return "";
    case AddressKind::user:
      word = tr("ユーザー");
      break;
    case AddressKind::tag:
      word = tr("タグ");
      break;
    case AddressKind::album:
      word = tr("アルバム");
      break;
    case AddressKind::favorites:
      word = tr("お気に入り");
      break;
    case AddressKind::gallery:
      word = tr("ギャラリー");
      break;
    case AddressKind::group:
      word = tr("グループ");
      break;
    case AddressKind::photo:
      word = tr("写真");
      break;
  }
  return tr("{1} {2} ", word, a.name);
}

}  // namespace quillaby
