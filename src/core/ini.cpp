/*
 * Reads settings text into sections of keys and values, and expands references only when a value
 * is asked for. parse stores values unexpanded, so a bad reference raises its error from get, not
 * while the text is read. get takes the stored value from raw and hands it to interpolate, which
 * goes back to raw for the keys it refers to. Keys are lower-cased both when stored and when
 * looked up, while section names keep their case.
 */
#include "core/ini.h"

#include <algorithm>

#include "core/errors.h"
#include "core/text.h"

namespace quillaby {

namespace {

std::size_t indent_of(const std::string& line) {
  const auto p = line.find_first_not_of(" \t");
  return p == std::string::npos ? line.size() : p;
}

constexpr const char* kDefault = "DEFAULT";

}  // namespace

IniFile IniFile::parse(const std::string& input) {
  IniFile ini;
  std::string text = input;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // UTF-8 BOM

  // Both pointers aim into std::map nodes, which later insertions do not move.
  std::map<std::string, std::string>* section = nullptr;
  std::string* value = nullptr;  // value of the last key, for continuation lines
  std::size_t key_indent = 0;
  std::size_t pos = 0;
  int number = 0;
  // `<=` lets the last line through when no newline ends it; `pos` then becomes size + 1 and the
  // loop stops.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    const std::string stripped = trim(line);
    // A blank line ends the value, so an indented line after it is read as a new entry. A comment
    // line leaves `value` set, and the continuation may go on after it.
    if (stripped.empty()) {
      value = nullptr;
      continue;
    }
    if (stripped[0] == '#' || stripped[0] == ';') continue;

    const std::size_t indent = indent_of(line);
    // Measured against the key's own indent, and tested before headers and separators: under a
    // key, a deeper "[x]" or "a = b" is more of its value.
    if (value != nullptr && indent > key_indent) {
      *value += "\n" + stripped;
      continue;
    }
    value = nullptr;

    const auto where = " (setting.ini line " + std::to_string(number) + ")";
    if (stripped.front() == '[' && stripped.back() == ']' && stripped.size() > 2) {
      const std::string name = stripped.substr(1, stripped.size() - 2);
      if (ini.sections_.count(name) != 0)
        throw ParseError("section [" + name + "] repeated" + where);
      section = &ini.sections_[name];
      continue;
    }
    if (section == nullptr) throw ParseError("line outside any section" + where);

    // The first separator of either sort splits the line, so "a = b:c" gives key "a" and value
    // "b:c".
    const auto sep = stripped.find_first_of("=:");
    if (sep == std::string::npos) throw ParseError("line without \"=\" or \":\"" + where);
    const std::string key = lower_ascii(trim(stripped.substr(0, sep)));
    if (key.empty()) throw ParseError("line without a key" + where);
    if (section->count(key) != 0) throw ParseError("key \"" + key + "\" repeated" + where);
    value = &((*section)[key] = trim(stripped.substr(sep + 1)));
    key_indent = indent;
  }
  return ini;
}

bool IniFile::has_section(const std::string& section) const {
  return sections_.count(section) != 0;
}

std::optional<std::string> IniFile::raw(const std::string& section, const std::string& key) const {
  const auto s = sections_.find(section);
  // A missing section gives nothing, even when [DEFAULT] has the key: defaults only fill gaps in
  // sections that exist.
  if (s == sections_.end()) return std::nullopt;
  const std::string k = lower_ascii(key);
  if (auto v = s->second.find(k); v != s->second.end()) return v->second;
  if (auto d = sections_.find(kDefault); d != sections_.end()) {
    if (auto v = d->second.find(k); v != d->second.end()) return v->second;
  }
  return std::nullopt;
}

std::optional<std::string> IniFile::section_any_case(const std::string& section) const {
  if (has_section(section)) return section;
  const std::string wanted = lower_ascii(section);
  for (const auto& [name, keys] : sections_)
    if (lower_ascii(name) == wanted) return name;
  return std::nullopt;
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
  auto v = raw(section, key);
  if (!v) return v;
  Expanded done;
  return interpolate(section, *v, 0, done);
}

// Each referenced key is expanded once per get() (`done`), so many
// references to one key cost its expansion once, and every result is held
// to kMaxValue as it grows: neither time nor memory can run away.
std::string IniFile::interpolate(const std::string& section, const std::string& value, int depth,
                                 Expanded& done) const {
  // This limit also ends circular references: a key enters `done` only after its expansion
  // returns, so two keys naming each other recurse until the depth reaches 11.
  if (depth > 10) throw ParseError("\"%(...)s\" references nest too deeply in: " + value);
  const auto too_long = [&] {
    return ParseError("a value passes " + std::to_string(kMaxValue / 1024) +
                      " KiB once its \"%(...)s\" references are expanded: " + value.substr(0, 80) +
                      (value.size() > 80 ? "..." : ""));
  };
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (out.size() > kMaxValue) throw too_long();
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Tested before "%(" so that "%%(dir)s" yields the literal text "%(dir)s".
    if (i + 1 < value.size() && value[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '(') {
      const auto close = value.find(")s", i + 2);
      if (close != std::string::npos) {
        // For "%(dir)s" at i = 0, `close` is 5 and the name is the 3 characters from 2. `i` is
        // then set to 6, the "s", and the loop steps past it.
        const std::string ref = lower_ascii(value.substr(i + 2, close - i - 2));
        auto known = done.find(ref);
        if (known == done.end()) {
          const auto target = raw(section, ref);
          if (!target) throw ParseError("\"%(" + ref + ")s\" refers to a missing key in: " + value);
          known = done.emplace(ref, interpolate(section, *target, depth + 1, done)).first;
        }
        // Compares with the room left before appending: with 65,000 bytes in `out`, at most 536
        // more fit. The min keeps the unsigned subtraction from wrapping.
        if (known->second.size() > kMaxValue - std::min(out.size(), kMaxValue)) throw too_long();
        out += known->second;
        i = close + 1;
        continue;
      }
    }
    // Also reached by a "%" at the end of the value and by a "%(" with no ")s" after it.
    throw ParseError("a lone \"%\" (write \"%%\" for a percent sign) in: " + value);
  }
  // The check at the top of the loop runs before a character is added, so the last one is checked
  // here.
  if (out.size() > kMaxValue) throw too_long();
  return out;
}

}  // namespace quillaby
