#include "core/settings.h"

#include <iconv.h>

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
#include "core/ini.h"

namespace quillaby {

namespace {

Settings g_settings;
RunState g_run_state;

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

// [advanced] is optional and each key stands alone: a bad value is reported
// and its default kept, and the other keys are still read.
void read_advanced(const IniFile& ini, Settings& s, Gui& gui) {
  // Our own section, so its name is taken in any letter case.
  const auto section = ini.section_any_case("advanced");
  if (!section) return;
  const std::pair<const char*, std::string Settings::*> bases[] = {
      {"api_base", &Settings::api_base},
      {"web_base", &Settings::web_base},
      {"static_base", &Settings::static_base},
      {"geocoder_base", &Settings::geocoder_base},
  };
  for (const auto& [name, field] : bases) {
    try {
      auto value = ini.get(*section, name);
      if (!value) continue;
      while (!value->empty() && value->back() == '/') value->pop_back();
      const std::size_t scheme = value->rfind("https://", 0) == 0  ? 8
                                 : value->rfind("http://", 0) == 0 ? 7
                                                                   : 0;
      if (scheme == 0 || value->size() == scheme ||
          value->find_first_of(" \t\r\n") != std::string::npos) {
        throw ParseError(std::string("setting.ini [advanced] ") + name + ": \"" + *value +
                         "\" is not an http:// or https:// address");
      }
      s.*field = *value;
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
  const auto seconds_key = [&](const char* name, double most) -> std::optional<double> {
    const auto value = ini.get(*section, name);
    if (!value) return std::nullopt;
    std::istringstream in(*value);
    double seconds = 0;
    std::string rest;
    if (!(in >> seconds) || (in >> rest) || !std::isfinite(seconds) || seconds < 0 ||
        seconds > most) {
      throw ParseError(std::string("setting.ini [advanced] ") + name + ": \"" + *value +
                       "\" is not a number of seconds from 0 to " +
                       std::to_string(static_cast<long long>(most)));
    }
    return seconds;
  };
  try {
    if (const auto seconds = seconds_key("page_wait", 86400)) s.page_wait = *seconds;
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  try {
    if (const auto seconds = seconds_key("retry_wait", 600)) s.retry_wait = *seconds;
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  try {
    if (const auto value = ini.get(*section, "retries")) {
      std::istringstream in(*value);
      long long n = 0;
      std::string rest;
      if (!(in >> n) || (in >> rest) || n < 0 || n > 100)
        throw ParseError("setting.ini [advanced] retries: \"" + *value +
                         "\" is not a whole number from 0 to 100");
      s.retries = n;
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  try {
    if (const auto value = ini.get(*section, "connections")) {
      std::istringstream in(*value);
      long long n = 0;
      std::string rest;
      if (!(in >> n) || (in >> rest) || n < 1 || n > kMaxConnections) {
        throw ParseError("setting.ini [advanced] connections: \"" + *value +
                         "\" is not a whole number from 1 to " + std::to_string(kMaxConnections));
      }
      s.connections = n;
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

// One owner per iconv conversion descriptor.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw Error(std::string("iconv cannot convert ") + from + " to " + to);
  }
  ~Iconv() { ::iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts `in` from `from` to UTF-8 into `out`. Returns the offset of the
// first byte that is not valid text in `from`, or nothing when all is.
std::optional<std::size_t> to_utf8(const std::string& in, const char* from, std::string& out) {
  Iconv cd("UTF-8", from);
  out.clear();
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::string buf(4096, '\0');
  for (;;) {
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    const std::size_t r =
        ::iconv(cd.get(), src_left > 0 ? &src : nullptr, &src_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (r != static_cast<std::size_t>(-1)) {
      if (src_left == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    return in.size() - src_left;  // EILSEQ, or EINVAL: cut off inside a character
  }
  return std::nullopt;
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
std::string settings_utf8(const std::string& bytes) {
  std::string out;
  const bool le = bytes.rfind("\xFF\xFE", 0) == 0;
  if (le || bytes.rfind("\xFE\xFF", 0) == 0) {
    const std::string body = bytes.substr(2);
    const auto bad = to_utf8(body, le ? "UTF-16LE" : "UTF-16BE", out);
    if (!bad) return out;
    // out holds the text before the bad unit, so its line breaks count.
    throw ParseError("setting.ini: UTF-16 text broken on line " +
                     std::to_string(1 + std::count(out.begin(), out.end(), '\n')) +
                     " (not a whole UTF-16 character at byte " + std::to_string(*bad + 2) + ")");
  }
  const auto bad_utf8 = to_utf8(bytes, "UTF-8", out);
  if (!bad_utf8) return bytes;
  const auto bad_cp932 = to_utf8(bytes, "CP932", out);
  if (!bad_cp932) return out;
  throw ParseError("setting.ini is neither UTF-8, UTF-16 nor CP932 text: line " +
                   std::to_string(line_at(bytes, *bad_utf8)) + " is not UTF-8 (\"" +
                   shown_line(bytes, *bad_utf8) + "\") and line " +
                   std::to_string(line_at(bytes, *bad_cp932)) + " is not CP932 (\"" +
                   shown_line(bytes, *bad_cp932) + "\")");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileError(path + ": cannot be read");
  return text.str();
}

}  // namespace

Settings& settings() { return g_settings; }
RunState& run_state() { return g_run_state; }

void reset_run_state() {
  std::lock_guard<std::mutex> hold(g_run_state.lock);
  g_run_state.main_loop = true;
  g_run_state.end_flag = true;
  g_run_state.queue_lists.clear();
}

void setting_from_file(const std::string& path, Gui& gui) {
  g_settings = Settings{};
  reset_run_state();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;

  std::string text;
  try {
    text = read_file(path);
  } catch (...) {
    QB_ERROR_MES(gui);
    return;
  }
  read_settings_text(text, gui);
}

void read_settings_text(const std::string& bytes, Gui& gui) {
  IniFile ini;
  try {
    ini = IniFile::parse(settings_utf8(bytes));
  } catch (...) {
    QB_ERROR_MES(gui);
    return;
  }
  try {
    read_config(ini, g_settings, gui);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  read_config_optional(ini, g_settings, gui);
  read_advanced(ini, g_settings, gui);
}

void setting(Gui& gui) { setting_from_file("./setting.ini", gui); }

}  // namespace quillaby
