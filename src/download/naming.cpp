/*
 * Turns outside text into file and folder names by string work alone, without touching the disk.
 * One character filter serves both sub-folder names and save paths, so changing it also changes
 * where earlier downloads are looked for.
 */
#include "download/naming.h"

#include "core/settings.h"

namespace quillaby {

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
        out += c;
    }
  }
  return out;
}

std::string safe_folder_name(const std::string& name, const std::string& fallback) {
  const auto usable = [](const std::string& n) {
    // An empty name, "." and ".." fail here, while ".a" passes.
    return n.find_first_not_of('.') != std::string::npos;
  };
  std::string out = kinshi_replace(name);
  if (usable(out)) return out;
  out = kinshi_replace(fallback);
  // An empty result tells the caller that neither name can be used.
  return usable(out) ? out : std::string();
}

std::string search_folder(const std::string& fol_st) { return settings().local_folder + fol_st; }

std::string hozon_path_for(const std::string& img_url, const std::string& fol_st) {
  const auto slash = img_url.rfind('/');
  // For "a/b c.jpg?x=1" the file name becomes "b_c.jpgx=1": the query text stays.
  const std::string last = slash == std::string::npos ? img_url : img_url.substr(slash + 1);
  return search_folder(fol_st) + "/" + kinshi_replace(last);
}

}  // namespace quillaby
