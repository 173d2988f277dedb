/*
 * Turns addresses and titles from outside into names for the disk. Forbidden characters go first,
 * then the length is cut, and only the result is tested, because either step can produce a
 * reserved name or one made of dots.
 */
#include "download/naming.h"

#include "core/settings.h"
#include "core/temp_files.h"

namespace quillaby {

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The longest start of `text` of at most `max` bytes that ends between two
// UTF-8 characters.
std::string utf8_prefix(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped; while it continues a character, the cut moves back. With
  // max 200 and a three-byte character at 199 to 201, end becomes 199 and the whole character
  // goes.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string kinshi_replace(const std::string& filename) {
  std::string out;
  out.reserve(filename.size());
  for (char c : filename) {
    switch (c) {
      case '/':
      case '?':
      case '!':
      case ':':
      case '\\':
      case '<':
      case '>':
      case '*':
      case '"':
        break;
      case ' ':
        out += '_';
        break;
      default:
        // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they
        // would be dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    }
  }
  return out;
}

std::string cut_name(const std::string& name) {
  if (name.size() <= kNameMax) return name;
  // An extension is what tells a viewer the file's kind; a long tail after
  // the last dot is only more of the name.
  constexpr std::size_t kExtensionMax = 16;
  const auto dot = name.rfind('.');
  // The limit of 16 counts the dot, and a name's leading dot starts no extension. A 250-byte name
  // ending in ".jpg" keeps 196 bytes of its stem, 200 in all.
  const std::string extension =
      dot != std::string::npos && dot > 0 && name.size() - dot <= kExtensionMax ? name.substr(dot)
                                                                                : std::string();
  return utf8_prefix(name.substr(0, name.size() - extension.size()), kNameMax - extension.size()) +
         extension;
}

bool is_reserved_name(const std::string& name) {
  return ends_with(name, ".xmp") || ends_with(name, ".json") || temp_name_pid(name) != 0;
}

std::string safe_folder_name(const std::string& name, const std::string& fallback) {
  const auto usable = [](const std::string& n) {
    // An empty name finds nothing either, so this one test refuses both cases. When the fallback
    // fails it too, the caller gets "".
    return n.find_first_not_of('.') != std::string::npos;
  };
  std::string out = cut_name(kinshi_replace(name));
  if (usable(out)) return out;
  out = cut_name(kinshi_replace(fallback));
  return usable(out) ? out : std::string();
}

std::string search_folder(const std::string& fol_st) { return settings().local_folder + fol_st; }

std::string hozon_path_for(const std::string& img_url, const std::string& fol_st,
                           const std::string& photo_id) {
  const auto slash = img_url.rfind('/');
  const std::string last = slash == std::string::npos ? img_url : img_url.substr(slash + 1);
  std::string name = cut_name(kinshi_replace(last));
  // The id goes after the extension so that the ending changes: "a.json" with id "12" becomes
  // "a.json_12". It is added after the cut, so the name may exceed kNameMax.
  if (is_reserved_name(name)) name += "_" + kinshi_replace(photo_id);
  return search_folder(fol_st) + "/" + name;
}

}  // namespace quillaby
