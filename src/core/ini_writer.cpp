#include "core/ini_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/core_dumps.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/ini.h"
#include "core/temp_files.h"
#include "core/text.h"
#include "core/text_convert.h"

namespace quillaby {

namespace fs = std::filesystem;

namespace {

const char* iconv_name(SettingsEncoding e) {
  switch (e) {
    case SettingsEncoding::utf16le:
      return "UTF-16LE";
    case SettingsEncoding::utf16be:
      return "UTF-16BE";
    case SettingsEncoding::cp932:
      return "CP932";
    default:
      return "UTF-8";
  }
}

bool is_utf16(SettingsEncoding e) {
  return e == SettingsEncoding::utf16le || e == SettingsEncoding::utf16be;
}

std::optional<std::string> read_bytes(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still handed to
  // read_settings_bytes() and not taken for a missing file.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  return read_settings_bytes(path);
}

// What a line is to the reader (core/ini.cpp reads the same way).
struct Role {
  // Blank lines, comments and lines without a separator keep the kind `other`.
  enum { other, header, key, continuation } kind = other;
  std::string name;       // a header's section name; a key's name in lower case
  std::size_t owner = 0;  // a continuation's key line
};

std::vector<Role> roles_of(const std::vector<std::string>& texts) {
  std::vector<Role> roles(texts.size());
  std::optional<std::size_t> key_line;
  std::size_t key_indent = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string stripped = trim(texts[i]);
    if (stripped.empty()) {
      key_line.reset();
      continue;
    }
    if (stripped[0] == '#' || stripped[0] == ';') continue;
    const std::size_t indent = std::min(texts[i].find_first_not_of(" \t"), texts[i].size());
    if (key_line && indent > key_indent) {
      roles[i] = {Role::continuation, "", *key_line};
      continue;
    }
    key_line.reset();
    if (stripped.front() == '[' && stripped.back() == ']' && stripped.size() > 2) {
      roles[i] = {Role::header, stripped.substr(1, stripped.size() - 2)};
      continue;
    }
    const auto sep = stripped.find_first_of("=:");
    if (sep == std::string::npos) continue;
    roles[i] = {Role::key, lower_ascii(trim(stripped.substr(0, sep)))};
    key_line = i;
    key_indent = indent;
  }
  return roles;
}

// A percent sign is written twice, or the reader takes it for a reference.
std::string escaped(const std::string& value) {
  // "50%" is written as "50%%", and a value that looks like "%(key)s" comes back as that very text
  // instead of being expanded.
  std::string out;
  for (const char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

SettingsFile SettingsFile::load(const std::string& path, const std::string& text_when_missing) {
  const auto bytes = read_bytes(path);
  SettingsFile f = from_bytes(path, bytes.value_or(text_when_missing), bytes.has_value());
  std::string secret;
  if (const SettingKey* key = find_setting_key("config", "api_secret");
      key != nullptr && f.value(*key, secret) && !secret.empty())
    no_core_dumps();
  return f;
}

SettingsFile SettingsFile::from_bytes(const std::string& path, const std::string& bytes,
                                      bool existed) {
  SettingsFile f;
  f.path_ = path;
  f.existed_ = existed;
  f.original_ = bytes;
  f.encoding_ = decode_settings(f.original_).encoding;

  std::string body = f.original_;
  // The byte order mark is held apart, so the first line's text does not begin with it; bytes()
  // puts it back in front.
  const std::size_t mark = f.encoding_ == SettingsEncoding::utf8_bom ? 3
                           : is_utf16(f.encoding_)                   ? 2
                                                                     : 0;
  f.mark_ = body.substr(0, mark);
  body.erase(0, mark);
  // The line break is the unit 0x0A; in UTF-8 and CP932 that is a byte no
  // other character holds, in UTF-16 a unit at an even offset.
  const std::size_t unit = is_utf16(f.encoding_) ? 2 : 1;
  // In UTF-16LE, U+0A41 followed by U+0100 is the bytes 41 0A 00 01. The middle pair looks like a
  // break, but at an odd offset the loop never compares it.
  const std::string lf = f.encoding_ == SettingsEncoding::utf16le   ? std::string("\n\0", 2)
                         : f.encoding_ == SettingsEncoding::utf16be ? std::string("\0\n", 2)
                                                                    : std::string("\n");
  std::size_t begin = 0;
  // `begin` is the start of the current line and i moves one unit at a time. Once less than a
  // whole unit is left, the rest becomes a last line without a break; an odd final byte in UTF-16
  // goes along with it into the conversion.
  for (std::size_t i = 0; begin < body.size(); i += unit) {
    const bool end = i + unit > body.size();
    if (!end && body.compare(i, unit, lf) != 0) continue;
    Line line;
    line.native = body.substr(begin, end ? std::string::npos : i + unit - begin);
    begin = end ? body.size() : i + unit;
    std::string utf8;
    // A true result from convert_text means failure, here and in encode().
    if (convert_text(line.native, iconv_name(f.encoding_), "UTF-8", utf8))
      throw ParseError(path + ": not text in its own encoding");
    if (!utf8.empty() && utf8.back() == '\n') {
      utf8.pop_back();
      line.eol = "\n";
      if (!utf8.empty() && utf8.back() == '\r') {
        utf8.pop_back();
        line.eol = "\r\n";
      }
    }
    line.text = std::move(utf8);
    f.lines_.push_back(std::move(line));
  }
  // The reader must be able to read it, or values could not be compared.
  std::string text;
  for (const Line& l : f.lines_) text += l.text + "\n";
  IniFile::parse(text);
  return f;
}

std::string SettingsFile::encode(const std::string& utf8) const {
  // The mark plays no part here: only bytes() writes it, so no single line ever carries one.
  if (encoding_ == SettingsEncoding::utf8 || encoding_ == SettingsEncoding::utf8_bom) return utf8;
  std::string out;
  if (convert_text(utf8, "UTF-8", iconv_name(encoding_), out)) {
    throw ParseError(path_ + " is written in " +
                     (encoding_ == SettingsEncoding::cp932 ? std::string("Windows-31J (CP932)")
                                                           : std::string(iconv_name(encoding_))) +
                     ", which cannot hold \"" + utf8 + "\"");
  }
  return out;
}

// The break is encoded together with the text, so in UTF-16LE "\r\n" becomes the four bytes 0D 00
// 0A 00.
SettingsFile::Line SettingsFile::make_line(const std::string& text, const std::string& eol) const {
  return Line{encode(text + eol), text, eol};
}

// New lines end as the file's first line does.
std::string SettingsFile::new_eol() const {
  for (const Line& l : lines_)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

std::string SettingsFile::bytes() const {
  std::string out = mark_;
  for (const Line& l : lines_) out += l.native;
  return out;
}

// Reads from the lines in memory, edits included, not from the disk. False means an absent section
// or key, or a value that cannot be expanded, and leaves `out` empty. A key with an empty value
// gives true, so callers must look at the result and not only at `out`.
bool SettingsFile::value(const SettingKey& key, std::string& out) const {
  std::string text;
  for (const Line& l : lines_) text += l.text + "\n";
  const IniFile ini = IniFile::parse(text);
  const auto section = std::string(key.section) == "advanced"
                           ? ini.section_any_case("advanced")
                           : std::optional<std::string>("config");
  out.clear();
  if (!section) return false;
  try {
    const auto v = ini.get(*section, key.name);
    if (!v) return false;
    out = *v;
  } catch (const ParseError&) {
    // A value the reader cannot expand holds nothing it could use.
    return false;
  }
  return true;
}

void SettingsFile::set(const SettingKey& key, const std::string& wanted) {
  const std::string where = std::string("setting.ini [") + key.section + "] " + key.name + ": \"";
  if (wanted.find_first_of("\r\n\f\v") != std::string::npos)
    throw ParseError(where + wanted + "\" holds a line break");
  if (trim(wanted) != wanted)
    throw ParseError(where + wanted + "\" begins or ends with white space, which the reader drops");
  check_setting_value(key, wanted);
  if (key.text == &Settings::api_secret && !wanted.empty()) no_core_dumps();
  std::string current;
  if (value(key, current) && current == wanted) return;
  change(key, wanted);
}

void SettingsFile::remove(const SettingKey& key) {
  std::string current;
  if (value(key, current)) change(key, std::nullopt);
}

void SettingsFile::change(const SettingKey& key, const std::optional<std::string>& wanted) {
  const std::string where = std::string("setting.ini [") + key.section + "] " + key.name + ": \"";
  std::vector<std::string> texts;
  for (const Line& l : lines_) texts.push_back(l.text);
  const std::vector<Role> roles = roles_of(texts);
  const bool advanced = std::string(key.section) == "advanced";
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < roles.size() && !header; ++i) {
    if (roles[i].kind == Role::header &&
        (advanced ? lower_ascii(roles[i].name) == "advanced" : roles[i].name == key.section))
      header = i;
  }
  // With several letter cases of [advanced], the reader takes the one it
  // finds first in sorted order, exactly named ones before all.
  if (advanced) {
    std::string text;
    for (const std::string& t : texts) text += t + "\n";
    if (const auto name = IniFile::parse(text).section_any_case("advanced")) {
      for (std::size_t i = 0; i < roles.size(); ++i)
        if (roles[i].kind == Role::header && roles[i].name == *name) header = i;
    }
  }

  std::vector<Line> lines = lines_;
  const std::string eol = new_eol();
  const std::string assignment = std::string(key.name) + " = " + escaped(wanted.value_or(""));
  // A line that is to be followed by a new one gets the line break it lacked.
  const auto end_line = [&](std::size_t i) {
    if (lines[i].eol.empty()) lines[i] = make_line(lines[i].text, eol);
  };
  if (!header) {
    if (!wanted) return;  // only [DEFAULT] holds it
    if (!lines.empty()) {
      end_line(lines.size() - 1);
      if (!trim(lines.back().text).empty()) lines.push_back(make_line("", eol));
    }
    lines.push_back(make_line("[" + std::string(key.section) + "]", eol));
    lines.push_back(make_line(assignment, eol));
  } else {
    std::size_t end = *header + 1;
    while (end < roles.size() && roles[end].kind != Role::header) ++end;
    std::optional<std::size_t> found;
    std::size_t last = *header;
    for (std::size_t i = *header + 1; i < end; ++i) {
      if (roles[i].kind == Role::key && roles[i].name == key.name && !found) found = i;
      if (roles[i].kind == Role::key || roles[i].kind == Role::continuation) last = i;
    }
    if (found) {
      // The old value's continuation lines go with it (and the key's own
      // line when it is removed); when the file ended with one, it ends as
      // it did, without a line break.
      const bool open_end = lines.back().eol.empty();
      bool cut_end = false;
      for (std::size_t i = end; i-- > *found;) {
        if ((roles[i].kind == Role::continuation && roles[i].owner == *found) ||
            (i == *found && !wanted)) {
          cut_end = cut_end || i + 1 == lines.size();
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (wanted) {
        // Everything up to the old value stays as it was written.
        const std::string& t = lines[*found].text;
        const std::size_t sep = t.find_first_of("=:");
        std::size_t start = t.find_first_not_of(" \t", sep + 1);
        std::string prefix = t.substr(0, start == std::string::npos ? t.size() : start);
        if (start == std::string::npos && !wanted->empty() && prefix.back() != ' ') prefix += ' ';
        lines[*found] = make_line(prefix + escaped(*wanted), lines[*found].eol);
      }
      if (cut_end && open_end && !lines.empty()) lines.back() = make_line(lines.back().text, "");
    } else if (!wanted) {
      return;  // only [DEFAULT] holds it
    } else {
      end_line(last);
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1),
                   make_line(assignment, eol));
    }
  }

  // What the reader will take from the new bytes must be the value asked
  // for (a CP932 line could, say, make the file pass for UTF-8).
  SettingsFile next = *this;
  next.lines_ = std::move(lines);
  const SettingsFile reread = from_bytes(path_, next.bytes(), existed_);
  std::string seen;
  if (reread.encoding_ != encoding_ || (wanted && (!reread.value(key, seen) || seen != *wanted)))
    throw ParseError(where + wanted.value_or("") + "\" would not read back as written");
  lines_ = std::move(next.lines_);
  changed_ = true;
}

void SettingsFile::set(const std::string& assignment) {
  // The first "=" separates, so the value may contain more of them: "advanced.name=a=b" is key
  // "name" of [advanced] with value "a=b". A dot counts only before the "=".
  const auto eq = assignment.find('=');
  if (eq == std::string::npos)
    throw ParseError("\"" + assignment + "\" is not KEY=VALUE (advanced.KEY=VALUE for [advanced])");
  std::string name = trim(assignment.substr(0, eq));
  std::string section = "config";
  if (const auto dot = name.find('.'); dot != std::string::npos) {
    section = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  const SettingKey* key = find_setting_key(section, name);
  if (key == nullptr) {
    throw ParseError("\"" + trim(assignment.substr(0, eq)) +
                     "\" is no setting (a key of [config], or advanced.KEY for [advanced])");
  }
  set(*key, trim(assignment.substr(eq + 1)));
}

bool SettingsFile::save() {
  if (!changed_) return false;
  const std::string out = bytes();
  const auto now = read_bytes(path_);
  if (now.has_value() != existed_ || (now && *now != original_))
    throw FileError(path_ + " changed since it was read; nothing was written");
  if (now && out == original_) return false;
  // A link stays a link: the file it points to is the one replaced.
  fs::path target(path_);
  struct stat link {};
  if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = fs::canonical(path_, ec);
    if (ec) throw FileError(path_ + ": " + ec.message());
  }
  // It may hold api_secret: a new file is the owner's alone, and whoever
  // made the file chose who may read it, so a rewrite keeps its mode. What a
  // killed save left beside it goes first.
  remove_stale_unplaced_temporaries(target.parent_path().string());
  replace_file(target.string(), out, 0600, ExistingMode::keep);
  original_ = out;
  existed_ = true;
  changed_ = false;
  return true;
}

}  // namespace quillaby
