#include "site/markup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/md5.h"
#include "core/text.h"

namespace quillaby::site {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The elements kept, by lower-case name; "br" is the one without content.
constexpr std::array<std::string_view, 7> kKept = {"a",  "b",  "strong",    "i",
                                                   "em", "br", "blockquote"};

bool kept(std::string_view name) {
  return std::find(kKept.begin(), kKept.end(), name) != kKept.end();
}

// A character reference at `at` ("&amp;", "&#39;", "&#x27;"), its length;
// 0 when `at` starts none, so the '&' is text.
std::size_t reference_length(std::string_view s, std::size_t at) {
  std::size_t k = at + 1;
  if (k < s.size() && s[k] == '#') {
    ++k;
    const bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    const std::size_t digits = k;
    while (k < s.size() &&
           (is_digit(s[k]) || (hex && std::isxdigit(static_cast<unsigned char>(s[k])))))
      ++k;
    if (k == digits || k - digits > 8) return 0;
  } else {
    const std::size_t letters = k;
    while (k < s.size() && (is_alpha(s[k]) || is_digit(s[k]))) ++k;
    if (k == letters || k - letters > 32) return 0;
  }
  return k < s.size() && s[k] == ';' ? k + 1 - at : 0;
}

// Text as HTML: references the service wrote stay as they are; every other
// special character is escaped.
void append_text(std::string& out, std::string_view s, bool line_breaks) {
  for (std::size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '&') {
      const std::size_t n = reference_length(s, k);
      if (n > 0) {
        out.append(s.substr(k, n));
        k += n - 1;
      } else {
        out += "&amp;";
      }
    } else if (c == '\n' && line_breaks) {
      out += "<br>";
    } else if (c == '\r' && line_breaks) {
      if (k + 1 >= s.size() || s[k + 1] != '\n') out += "<br>";
    } else if (c == '<' || c == '>' || c == '"' || c == '\'') {
      out += escape_html(std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
}

// The few references an address may be written with, decoded, so that
// "jav&#x61;script:" is seen for what it is.
std::string decode_references(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const std::size_t n = s[k] == '&' ? reference_length(s, k) : 0;
    if (n == 0) {
      out += s[k];
      continue;
    }
    const std::string_view ref = s.substr(k + 1, n - 2);
    long long code = -1;
    if (ref == "amp")
      code = '&';
    else if (ref == "quot")
      code = '"';
    else if (ref == "apos")
      code = '\'';
    else if (ref == "lt")
      code = '<';
    else if (ref == "gt")
      code = '>';
    else if (ref == "colon")
      code = ':';
    else if (ref == "Tab")
      code = '\t';
    else if (ref == "NewLine")
      code = '\n';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      code = std::strtoll(std::string(ref.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
    }
    if (code < 0 || code > 0x7f) {
      // Anything else cannot form a scheme: kept as written.
      out.append(s.substr(k, n));
    } else {
      out += static_cast<char>(code);
    }
    k += n - 1;
  }
  return out;
}

// Whether an address may be a link: http, https, or relative (no scheme, and
// not "//host", which reaches out as a network address would).
bool allowed_address(const std::string& raw) {
  std::string a;
  // Browsers drop tabs and line breaks inside an address and ignore leading
  // spaces and control characters, so they cannot hide a scheme.
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') a += c;
  std::size_t start = 0;
  while (start < a.size() && static_cast<unsigned char>(a[start]) <= 0x20) ++start;
  a = a.substr(start);
  if (a.empty()) return false;
  if (a.rfind("//", 0) == 0 || a.rfind("\\\\", 0) == 0 || a.rfind("/\\", 0) == 0 ||
      a.rfind("\\/", 0) == 0)
    return false;
  const std::size_t end = a.find_first_of("/?#");
  const std::size_t colon = a.find(':');
  if (colon == std::string::npos || (end != std::string::npos && colon > end)) return true;
  const std::string scheme = lower_ascii(a.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

struct Tag {
  std::string name;  // lower-case
  bool closing = false;
  std::string href;  // decoded; a only
  bool has_href = false;
  std::size_t length = 0;  // of the whole tag in the source
};

// The tag at `at` (s[at] == '<'), when one is written there: its name, and
// its href attribute for <a>. Attribute values in quotes may hold '>'.
bool read_tag(std::string_view s, std::size_t at, Tag& tag) {
  std::size_t k = at + 1;
  if (k < s.size() && s[k] == '/') {
    tag.closing = true;
    ++k;
  }
  const std::size_t name_start = k;
  while (k < s.size() && (is_alpha(s[k]) || (k > name_start && is_digit(s[k])))) ++k;
  if (k == name_start) return false;
  tag.name = lower_ascii(std::string(s.substr(name_start, k - name_start)));
  if (k < s.size() && !is_space(s[k]) && s[k] != '>' && s[k] != '/') return false;
  // Attributes, up to the closing '>'.
  while (k < s.size()) {
    while (k < s.size() && (is_space(s[k]) || s[k] == '/')) ++k;
    if (k >= s.size()) return false;
    if (s[k] == '>') {
      tag.length = k + 1 - at;
      return true;
    }
    const std::size_t attr_start = k;
    while (k < s.size() && !is_space(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') ++k;
    const std::string attr = lower_ascii(std::string(s.substr(attr_start, k - attr_start)));
    while (k < s.size() && is_space(s[k])) ++k;
    std::string value;
    if (k < s.size() && s[k] == '=') {
      ++k;
      while (k < s.size() && is_space(s[k])) ++k;
      if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
        const char quote = s[k];
        const std::size_t close = s.find(quote, k + 1);
        if (close == std::string_view::npos) return false;
        value = std::string(s.substr(k + 1, close - k - 1));
        k = close + 1;
      } else {
        const std::size_t v = k;
        while (k < s.size() && !is_space(s[k]) && s[k] != '>') ++k;
        value = std::string(s.substr(v, k - v));
      }
    }
    if (attr == "href" && !tag.has_href) {
      tag.has_href = true;
      tag.href = decode_references(value);
    }
  }
  return false;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string clean_markup(std::string_view html) {
  std::string out;
  std::vector<std::string> open;
  std::size_t text_start = 0;
  const auto flush = [&](std::size_t upto) {
    append_text(out, html.substr(text_start, upto - text_start), true);
  };
  for (std::size_t k = 0; k < html.size(); ++k) {
    if (html[k] != '<') continue;
    Tag tag;
    if (!read_tag(html, k, tag) || !kept(tag.name)) continue;
    flush(k);
    text_start = k + tag.length;
    k += tag.length - 1;
    if (tag.name == "br") {
      if (!tag.closing) out += "<br>";
      continue;
    }
    if (tag.closing) {
      // Closes the innermost open element of that name and those inside it;
      // a closing tag with nothing to close is dropped.
      const auto it = std::find(open.rbegin(), open.rend(), tag.name);
      if (it == open.rend()) continue;
      const std::size_t keep = static_cast<std::size_t>(open.rend() - it) - 1;
      while (open.size() > keep) {
        out += "</" + open.back() + ">";
        open.pop_back();
      }
      continue;
    }
    // A link inside a link is no link.
    if (tag.name == "a" && std::find(open.begin(), open.end(), "a") != open.end()) continue;
    if (open.size() >= 64) continue;
    if (tag.name == "a") {
      if (tag.has_href && allowed_address(tag.href))
        out += "<a href=\"" + escape_html(tag.href) + "\" rel=\"nofollow noopener noreferrer\">";
      else
        out += "<a>";
    } else {
      out += "<" + tag.name + ">";
    }
    open.push_back(tag.name);
  }
  flush(html.size());
  while (!open.empty()) {
    out += "</" + open.back() + ">";
    open.pop_back();
  }
  return out;
}

std::string file_word(std::string_view word) {
  std::string out;
  for (unsigned char c : word) {
    if ((c >= 'a' && c <= 'z') || is_digit(static_cast<char>(c)) || c == '-') {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "_%02x", c);
      out += buf;
    }
  }
  // File names have a length limit; a long word is named by its digest.
  if (out.size() > 120) {
    Md5 digest;
    digest.update(word.data(), word.size());
    out = out.substr(0, 80) + "_" + digest.hex();
  }
  return out.empty() ? "_" : out;
}

}  // namespace quillaby::site
