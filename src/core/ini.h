#pragma once
// The INI subset the settings file uses: [section] headers (case-sensitive
// names), "key = value" or "key: value" (keys case-insensitive, white space
// around keys and values dropped), whole-line comments starting with "#" or
// ";", indented continuation lines, a [DEFAULT] section whose keys every
// section sees, and "%%" for a literal percent sign ("%(key)s" refers to
// another key of the same section).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillaby {

class IniFile {
 public:
  // Throws ParseError (with the line number) for text that is not INI: a line
  // outside any section, a line without a separator, a repeated section or key.
  static IniFile parse(const std::string& text);

  bool has_section(const std::string& section) const;
  // The name under which a section is written, matched in any letter case:
  // the exact name when present, else the first variant in sorted order.
  std::optional<std::string> section_any_case(const std::string& section) const;
  // The raw value, or nothing when the section or key is absent.
  std::optional<std::string> raw(const std::string& section, const std::string& key) const;
  // The value with "%%" and "%(key)s" resolved. Throws ParseError for a lone
  // "%", a reference that cannot be resolved, or a value that grows past
  // kMaxValue bytes. nullopt when absent.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;

  // The longest value an expansion may produce: references can multiply a
  // few bytes into gigabytes, and no setting needs more than this.
  static constexpr std::size_t kMaxValue = 64 * 1024;

 private:
  using Expanded = std::map<std::string, std::string>;
  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::string interpolate(const std::string& section, const std::string& value, int depth,
                          Expanded& done) const;
};

}  // namespace quillaby
