#pragma once
// Changes values in a settings file the way a careful hand would: only the
// lines of the values that change are rewritten, and everything else (the
// comments, blank lines, order, keys the program does not know, the letter
// case of section names, the line breaks and the encoding) keeps its bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"

namespace quillaby {

class SettingsFile {
 public:
  // Reads `path`. A file that does not exist starts from
  // `text_when_missing` (UTF-8) and is created by the first save() with a
  // change. Throws FileError, or ParseError for a file the reader could not
  // read either.
  static SettingsFile load(const std::string& path, const std::string& text_when_missing = "");

  // The same with `text` as the file's bytes, whether the file exists or not.
  static SettingsFile from_text(const std::string& path, const std::string& text) {
    return from_bytes(path, text, true);
  }

  // The value the reader takes for the key, or "" and false when the file
  // does not hold it (the key's default applies).
  bool value(const SettingKey& key, std::string& out) const;

  // Sets the key to `value` (as the reader is to see it: no white space
  // around it, no line break). A value equal to the file's changes nothing.
  // Throws ParseError when the value is not one the key may hold, or cannot
  // be written in the file's encoding.
  void set(const SettingKey& key, const std::string& value);
  // Removes the key from its section, so that its default applies.
  void remove(const SettingKey& key);
  // "KEY=VALUE", or "advanced.KEY=VALUE" for a key of [advanced]; white
  // space around KEY and VALUE is dropped, as the reader drops it.
  void set(const std::string& assignment);

  // Writes the file when a value changed, atomically (a new file in the
  // same folder, flushed to disk, then renamed over the old one, whose
  // permissions it takes; 0600 for a file made new), and removes the
  // temporaries a killed save left there. Returns whether it wrote. Throws
  // FileError, also when the file changed on disk since load().
  bool save();

  // The bytes save() writes.
  std::string bytes() const;

 private:
  struct Line {
    std::string native;  // the bytes in the file, line break included
    std::string text;    // UTF-8, without line break (or byte-order mark)
    std::string eol;     // the line break: "\r\n", "\n" or "" (last line)
  };
  std::string path_;
  bool existed_ = false;
  std::string original_;
  SettingsEncoding encoding_ = SettingsEncoding::utf8;
  std::string mark_;  // the byte-order mark
  std::vector<Line> lines_;
  bool changed_ = false;

  void change(const SettingKey& key, const std::optional<std::string>& wanted);
  static SettingsFile from_bytes(const std::string& path, const std::string& bytes, bool existed);
  std::string encode(const std::string& utf8) const;
  Line make_line(const std::string& text, const std::string& eol) const;
  std::string new_eol() const;
};

}  // namespace quillaby
