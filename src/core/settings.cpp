#include "core/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/ini.h"
#include "core/text_convert.h"

namespace quillaby {

namespace {

Settings g_settings;
// The file setting()/setting_from_file() read last, read again for each run.
std::string g_settings_file = "./setting.ini";

// A decimal whole number: optional sign, digits, white space around it.
bool is_whole_number_text(const std::string& text) {
  const std::size_t b = text.find_first_not_of(" \t\r\n\f\v");
  const std::size_t e = text.find_last_not_of(" \t\r\n\f\v");
  const std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

long long to_whole_number(const std::string& key, const std::string& text) {
  if (!is_whole_number_text(text))
    throw ParseError("setting.ini [config] " + key + ": \"" + text + "\" is not a whole number");
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE)
    throw ParseError("setting.ini [config] " + key + ": \"" + text + "\" is too large");
  return v;
}

struct Key {
  const char* name;
  std::string Settings::*text = nullptr;
  long long Settings::*number = nullptr;
  // The numbers a ranged key may take. Outside them the value is reported
  // and the key keeps its default; reading goes on.
  std::optional<std::pair<long long, long long>> range = std::nullopt;
};

using Range = std::pair<long long, long long>;

// The order in which [config] is read; the first failure ends the reading.
const std::vector<Key>& config_keys() {
  static const std::vector<Key> keys = {
      {"down_folder", &Settings::local_folder},
      {"time_fix", nullptr, &Settings::time_fix},
      {"api", &Settings::api_st},
      {"b", nullptr, &Settings::_b},
      {"z", nullptr, &Settings::_z},
      {"h", nullptr, &Settings::_h},
      {"c", nullptr, &Settings::_c},
      {"k", nullptr, &Settings::_k},
      {"o", nullptr, &Settings::_o},
      {"q", nullptr, &Settings::_q},
      {"t", nullptr, &Settings::_t},
      {"sq", nullptr, &Settings::_sq},
      {"n", nullptr, &Settings::_n},
      {"m", nullptr, &Settings::_normal},
      {"exif", nullptr, &Settings::_exif},
      {"sort", nullptr, &Settings::sort, Range{0, 6}},
      {"media", nullptr, &Settings::_media, Range{0, 2}},
      {"style", nullptr, &Settings::_style, Range{0, 4}},
      {"color", nullptr, &Settings::_color, Range{0, 15}},
      {"orientation", nullptr, &Settings::orientation, Range{0, 3}},
      {"license", nullptr, &Settings::_license, Range{0, 6}},
      {"max_size", nullptr, &Settings::max_size},
      {"wget", nullptr, &Settings::wget_flag},
      {"start_page", nullptr, &Settings::start_page, Range{1, 100000}},
      {"end_page", nullptr, &Settings::end_page, Range{0, 100000}},
      {"make_folder", nullptr, &Settings::make_folder},
      {"auto_start", nullptr, &Settings::auto_start},
      {"loop_wait", nullptr, &Settings::loop_wait},
      {"batch_loop", nullptr, &Settings::batch_loop},
      {"hash_sqlite", nullptr, &Settings::hash_sqlite},
      {"hash_sqlite_auto_del", nullptr, &Settings::hash_sqlite_auto_del},
      {"yahoo_api_key", &Settings::yahoo_api_key},
      {"yahoo_api_type", nullptr, &Settings::yahoo_api_type, Range{0, 1}},
      {"yahoo_api_category", nullptr, &Settings::yahoo_api_category, Range{0, 1}},
      {"radio_check", nullptr, &Settings::_radio_check, Range{0, 3}},
      {"mes_clear", nullptr, &Settings::mes_clear},
  };
  return keys;
}

// Stores a ranged key's value, or reports it and leaves the default.
void store_in_range(const Key& key, const std::string& text, Settings& s, Gui& gui) {
  const auto [low, high] = *key.range;
  std::optional<long long> v;
  try {
    v = to_whole_number(key.name, text);
  } catch (const ParseError&) {
    // Only a number too large for any whole number ends up here; a value
    // that is no number at all was turned away before.
  }
  if (v && *v >= low && *v <= high) {
    s.*key.number = *v;
    return;
  }
  try {
    throw ParseError(std::string("setting.ini [config] ") + key.name + ": \"" + text +
                     "\" is outside " + std::to_string(low) + " to " + std::to_string(high) +
                     "; the default " + std::to_string(Settings{}.*key.number) + " is used");
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

void read_config(const IniFile& ini, Settings& s, Gui& gui) {
  if (!ini.has_section("config")) throw ParseError("setting.ini: section [config] is missing");
  if (const auto secret = ini.get("config", "api_secret")) s.api_secret = *secret;
  for (const Key& key : config_keys()) {
    const auto value = ini.get("config", key.name);
    if (!value)
      throw ParseError(std::string("setting.ini [config]: key \"") + key.name + "\" is missing");
    if (key.text != nullptr) {
      s.*key.text = *value;
      // An empty folder would make every save path start at "/" (the folder
      // and "/" come first); empty means the working folder.
      if (key.text == &Settings::local_folder && value->empty()) s.local_folder = "./";
    } else if (key.range && is_whole_number_text(*value)) {
      store_in_range(key, *value, s, gui);
    } else {
      s.*key.number = to_whole_number(key.name, *value);
    }
  }
}

// "json", "xmp" or both, separated by a comma; empty for none. A bad value
// changes nothing.
void read_metadata(const std::string& value, Settings& s) {
  const auto trimmed = [](const std::string& t) {
    const std::size_t b = t.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t") - b + 1);
  };
  bool json = false, xmp = false;
  std::istringstream in(value);
  for (std::string part; !trimmed(value).empty() && std::getline(in, part, ',');) {
    const std::string word = trimmed(part);
    if (word != "json" && word != "xmp")
      throw ParseError("setting.ini [advanced] metadata: \"" + value +
                       "\" is not json, xmp or json,xmp; no sidecars are written");
    (word == "json" ? json : xmp) = true;
  }
  s.metadata_json = json;
  s.metadata_xmp = xmp;
}

// Keys added to [config] after files without them were written: each may
// be missing (it keeps its default), so a file that ends the ordered reading
// early, or lacks them, reads as before. A bad value is reported and its
// default kept.
void read_config_optional(const IniFile& ini, Settings& s, Gui& gui) {
  if (!ini.has_section("config")) return;
  const std::pair<const char*, long long Settings::*> keys[] = {{"3k", &Settings::_3k},
                                                                {"4k", &Settings::_4k},
                                                                {"5k", &Settings::_5k},
                                                                {"6k", &Settings::_6k}};
  for (const auto& [name, field] : keys) {
    try {
      if (const auto value = ini.get("config", name)) s.*field = to_whole_number(name, *value);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
}

// More transfers at once than this gain nothing on any line and only load the
// service.
constexpr long long kMaxConnections = 64;

using Kind = SettingKey::Kind;

// [advanced]: where the services live, the pauses, retries and transfers.
const std::vector<SettingKey>& advanced_keys() {
  static const std::vector<SettingKey> keys = {
      {"advanced", "api_base", Kind::address, 0, 0, &Settings::api_base},
      {"advanced", "web_base", Kind::address, 0, 0, &Settings::web_base},
      {"advanced", "static_base", Kind::address, 0, 0, &Settings::static_base},
      {"advanced", "geocoder_base", Kind::address, 0, 0, &Settings::geocoder_base},
      {"advanced", "page_wait", Kind::seconds, 0, 86400},
      {"advanced", "retries", Kind::whole, 0, 100, nullptr, &Settings::retries, true},
      {"advanced", "retry_wait", Kind::seconds, 0, 600},
      {"advanced", "connections", Kind::whole, 1, kMaxConnections, nullptr, &Settings::connections,
       true},
  };
  return keys;
}

// A number of seconds (fractions allowed), read as C++ streams read it: the
// C library's strtod would follow a desktop locale's decimal comma.
std::optional<double> seconds_of(const std::string& value) {
  std::istringstream in(value);
  double seconds = 0;
  std::string rest;
  if (!(in >> seconds) || (in >> rest) || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// An address without the slashes it may end with.
std::string without_end_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// [advanced] is optional and each key stands alone: a bad value is reported
// and its default kept, and the other keys are still read.
void read_advanced(const IniFile& ini, Settings& s, Gui& gui) {
  // Our own section, so its name is taken in any letter case.
  const auto section = ini.section_any_case("advanced");
  if (!section) return;
  for (const SettingKey& key : advanced_keys()) {
    try {
      const auto value = ini.get(*section, key.name);
      if (!value) continue;
      check_setting_value(key, *value);
      if (key.text != nullptr) {
        s.*key.text = without_end_slashes(*value);
      } else if (key.number != nullptr) {
        s.*key.number = std::strtoll(value->c_str(), nullptr, 10);
      } else if (std::string(key.name) == "page_wait") {
        s.page_wait = seconds_of(*value);
      } else {
        s.retry_wait = *seconds_of(*value);
      }
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
  try {
    if (const auto value = ini.get(*section, "metadata")) read_metadata(*value, s);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  try {
    if (const auto value = ini.get(*section, "incremental")) {
      if (*value != "0" && *value != "1")
        throw ParseError("setting.ini [advanced] incremental: \"" + *value + "\" is not 0 or 1");
      s.incremental = *value == "1";
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

// [advanced] language, read before anything else so that the reports of the
// other keys are already in the language it asks for.
void read_language(const IniFile& ini, Settings& s, Gui& gui) {
  const auto section = ini.section_any_case("advanced");
  const auto value = section ? ini.get(*section, "language") : std::nullopt;
  try {
    if (value && !value->empty() && !language_named(*value))
      throw ParseError("setting.ini [advanced] language: \"" + *value + "\" is not ja or en");
    if (value && language_named(*value)) s.language = *value;
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  set_language_override(language_named(s.language));
}

// The line (from 1) holding byte `offset` of a text whose line break is the
// byte 0x0A (UTF-8 and CP932 alike: no CP932 character holds that byte).
std::size_t line_at(const std::string& text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// That line as readable text: bytes outside printable ASCII as \xNN.
std::string shown_line(const std::string& text, std::size_t offset) {
  const std::size_t b = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t begin = (b == std::string::npos || b >= offset) ? 0 : b + 1;
  const std::size_t end = std::min(text.find('\n', offset), text.size());
  std::string out;
  for (std::size_t i = begin; i < end && out.size() < 120; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c != '\r') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return out;
}

// The settings file as UTF-8 text. Windows editors save it as UTF-16 (with a
// byte-order mark) or in the Japanese code page CP932 (Shift_JIS); both are
// converted. Throws ParseError naming the line that is valid in none.
SettingsText settings_utf8(const std::string& bytes) {
  std::string out;
  const bool le = bytes.rfind("\xFF\xFE", 0) == 0;
  if (le || bytes.rfind("\xFE\xFF", 0) == 0) {
    const std::string body = bytes.substr(2);
    const auto bad = convert_text(body, le ? "UTF-16LE" : "UTF-16BE", "UTF-8", out);
    if (!bad) return {out, le ? SettingsEncoding::utf16le : SettingsEncoding::utf16be};
    // out holds the text before the bad unit, so its line breaks count.
    throw ParseError("setting.ini: UTF-16 text broken on line " +
                     std::to_string(1 + std::count(out.begin(), out.end(), '\n')) +
                     " (not a whole UTF-16 character at byte " + std::to_string(*bad + 2) + ")");
  }
  const auto bad_utf8 = convert_text(bytes, "UTF-8", "UTF-8", out);
  if (!bad_utf8) {
    const bool bom = bytes.rfind("\xEF\xBB\xBF", 0) == 0;
    return {bytes, bom ? SettingsEncoding::utf8_bom : SettingsEncoding::utf8};
  }
  const auto bad_cp932 = convert_text(bytes, "CP932", "UTF-8", out);
  if (!bad_cp932) return {out, SettingsEncoding::cp932};
  throw ParseError("setting.ini is neither UTF-8, UTF-16 nor CP932 text: line " +
                   std::to_string(line_at(bytes, *bad_utf8)) + " is not UTF-8 (\"" +
                   shown_line(bytes, *bad_utf8) + "\") and line " +
                   std::to_string(line_at(bytes, *bad_cp932)) + " is not CP932 (\"" +
                   shown_line(bytes, *bad_cp932) + "\")");
}

void read_settings_into(const std::string& bytes, Settings& s, Gui& gui) {
  IniFile ini;
  try {
    ini = IniFile::parse(settings_utf8(bytes).utf8);
  } catch (...) {
    QB_ERROR_MES(gui);
    return;
  }
  read_language(ini, s, gui);
  try {
    read_config(ini, s, gui);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  read_config_optional(ini, s, gui);
  read_advanced(ini, s, gui);
}

}  // namespace

const std::vector<SettingKey>& setting_keys() {
  static const std::vector<SettingKey> keys = [] {
    std::vector<SettingKey> all;
    for (const Key& k : config_keys()) {
      all.push_back({"config", k.name, k.text != nullptr ? Kind::text : Kind::whole,
                     k.range ? k.range->first : 0, k.range ? k.range->second : 0, k.text, k.number,
                     k.range.has_value()});
    }
    // The key's secret, for signing in: optional, so it stands outside the
    // keys read in order.
    all.push_back({"config", "api_secret", Kind::text});
    // Sizes added later, read apart from the ordered keys for the same reason.
    all.push_back({"config", "3k", Kind::whole, 0, 0, nullptr, &Settings::_3k});
    all.push_back({"config", "4k", Kind::whole, 0, 0, nullptr, &Settings::_4k});
    all.push_back({"config", "5k", Kind::whole, 0, 0, nullptr, &Settings::_5k});
    all.push_back({"config", "6k", Kind::whole, 0, 0, nullptr, &Settings::_6k});
    for (const SettingKey& k : advanced_keys()) all.push_back(k);
    // [advanced] keys with readers of their own; listed so that the writer
    // checks them as those readers do.
    all.push_back(
        {"advanced", "incremental", Kind::whole, 0, 1, nullptr, &Settings::incremental, true});
    all.push_back({"advanced", "metadata", Kind::text});
    all.push_back({"advanced", "language", Kind::text, 0, 0, &Settings::language});
    return all;
  }();
  return keys;
}

const SettingKey* find_setting_key(const std::string& section, const std::string& name) {
  const auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
  };
  for (const SettingKey& k : setting_keys())
    if (lower(section) == k.section && lower(name) == k.name) return &k;
  return nullptr;
}

void check_setting_value(const SettingKey& key, const std::string& value) {
  const std::string where =
      std::string("setting.ini [") + key.section + "] " + key.name + ": \"" + value + "\" ";
  const std::string range = std::to_string(key.low) + " to " + std::to_string(key.high);
  switch (key.kind) {
    case Kind::text:
      if (std::string(key.name) == "metadata") {
        Settings probe;
        read_metadata(value, probe);
      } else if (std::string(key.name) == "language" && !value.empty() && !language_named(value)) {
        throw ParseError(where + "is not ja or en");
      }
      return;
    case Kind::whole: {
      if (!is_whole_number_text(value))
        throw ParseError(where + "is not a whole number" + (key.ranged ? " from " + range : ""));
      errno = 0;
      const long long v = std::strtoll(value.c_str(), nullptr, 10);
      if (errno == ERANGE && !key.ranged) throw ParseError(where + "is too large");
      if (key.ranged && (errno == ERANGE || v < key.low || v > key.high))
        throw ParseError(where + "is outside " + range);
      return;
    }
    case Kind::seconds: {
      const auto seconds = seconds_of(value);
      if (!seconds || *seconds < 0 || *seconds > static_cast<double>(key.high))
        throw ParseError(where + "is not a number of seconds from 0 to " +
                         std::to_string(key.high));
      return;
    }
    case Kind::address: {
      const std::string address = without_end_slashes(value);
      const std::size_t scheme = address.rfind("https://", 0) == 0  ? 8
                                 : address.rfind("http://", 0) == 0 ? 7
                                                                    : 0;
      if (scheme == 0 || address.size() == scheme ||
          address.find_first_of(" \t\r\n") != std::string::npos)
        throw ParseError(where + "is not an http:// or https:// address");
      return;
    }
  }
}

std::string setting_default(const SettingKey& key) {
  const Settings defaults;
  if (key.text != nullptr) return defaults.*key.text;
  if (key.number != nullptr) return std::to_string(defaults.*key.number);
  if (std::string(key.name) == "retry_wait") {
    std::ostringstream out;
    out << defaults.retry_wait;
    return out.str();
  }
  return "";  // page_wait and api_secret: absent unless set
}

SettingsText decode_settings(const std::string& bytes) { return settings_utf8(bytes); }

Settings& settings() { return g_settings; }
void setting_from_file(const std::string& path, Gui& gui) {
  g_settings_file = path;
  set_language_override(std::nullopt);
  g_settings = settings_in_file(path, gui);
}

Settings settings_in_file(const std::string& path, Gui& gui) {
  Settings s;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return s;

  std::string text;
  try {
    text = read_settings_bytes(path);
  } catch (...) {
    QB_ERROR_MES(gui);
    return s;
  }
  read_settings_into(text, s, gui);
  return s;
}

void read_settings_text(const std::string& bytes, Gui& gui) {
  read_settings_into(bytes, g_settings, gui);
}

const std::string& settings_file() { return g_settings_file; }

void reread_settings(Gui& gui) { g_settings = settings_in_file(g_settings_file, gui); }

void setting(Gui& gui) { setting_from_file("./setting.ini", gui); }

std::string read_settings_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileError(path + ": cannot be read");
  return text.str();
}

}  // namespace quillaby
