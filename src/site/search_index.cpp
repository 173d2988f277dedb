#include "site/search_index.h"

#include <nlohmann/json.hpp>

#include "site/reading.h"

namespace quillaby::site {

namespace {

using nlohmann::json;

// Words of a description without its markup, for the search.
std::string plain_words(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char ch : html) {
    if (ch == '<')
      in_tag = true;
    else if (ch == '>')
      in_tag = false, out += ' ';
    else if (!in_tag)
      out += ch;
  }
  return out;
}

}  // namespace

std::string search_index(const std::vector<const Photo*>& shown,
                         const std::function<bool(const std::string& id)>& has_thumb) {
  json rows = json::array();
  for (const Photo* p : shown) {
    std::string words = p->title + " " + plain_words(text_of(p->sidecar, "description"));
    for (const std::string& t : p->tags) words += " " + t;
    rows.push_back({p->id, p->title, words, has_thumb(p->id)});
  }
  // A script that sets a variable: a page from disk may not fetch a file.
  return "window.QB_SEARCH = " + rows.dump(-1, ' ', false, json::error_handler_t::replace) + ";\n";
}

}  // namespace quillaby::site
