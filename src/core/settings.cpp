#include "core/settings.h"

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
long long to_whole_number(const std::string& key, const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\r\n\f\v");
  std::size_t e = text.find_last_not_of(" \t\r\n\f\v");
  const std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool digits = i < t.size();
  for (std::size_t j = i; j < t.size(); ++j) digits = digits && t[j] >= '0' && t[j] <= '9';
  if (!digits)
    throw ParseError("setting.ini [config] " + key + ": \"" + text + "\" is not a whole number");
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE)
    throw ParseError("setting.ini [config] " + key + ": \"" + text + "\" is too large");
  return v;
}

struct Key {
  const char* name;
  std::string Settings::*text = nullptr;
  long long Settings::*number = nullptr;
};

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
      {"sort", nullptr, &Settings::sort},
      {"media", nullptr, &Settings::_media},
      {"style", nullptr, &Settings::_style},
      {"color", nullptr, &Settings::_color},
      {"orientation", nullptr, &Settings::orientation},
      {"license", nullptr, &Settings::_license},
      {"max_size", nullptr, &Settings::max_size},
      {"wget", nullptr, &Settings::wget_flag},
      {"start_page", nullptr, &Settings::start_page},
      {"end_page", nullptr, &Settings::end_page},
      {"make_folder", nullptr, &Settings::make_folder},
      {"auto_start", nullptr, &Settings::auto_start},
      {"loop_wait", nullptr, &Settings::loop_wait},
      {"batch_loop", nullptr, &Settings::batch_loop},
      {"hash_sqlite", nullptr, &Settings::hash_sqlite},
      {"hash_sqlite_auto_del", nullptr, &Settings::hash_sqlite_auto_del},
      {"yahoo_api_key", &Settings::yahoo_api_key},
      {"yahoo_api_type", nullptr, &Settings::yahoo_api_type},
      {"yahoo_api_category", nullptr, &Settings::yahoo_api_category},
      {"radio_check", nullptr, &Settings::_radio_check},
      {"mes_clear", nullptr, &Settings::mes_clear},
  };
  return keys;
}

void read_config(const IniFile& ini, Settings& s) {
  if (!ini.has_section("config")) throw ParseError("setting.ini: section [config] is missing");
  for (const Key& key : config_keys()) {
    const auto value = ini.get("config", key.name);
    if (!value)
      throw ParseError(std::string("setting.ini [config]: key \"") + key.name + "\" is missing");
    if (key.text != nullptr) {
      s.*key.text = *value;
    } else {
      s.*key.number = to_whole_number(key.name, *value);
    }
  }
}

// [advanced] is optional and each key stands alone: a bad value is reported
// and its default kept, and the other keys are still read.
void read_advanced(const IniFile& ini, Settings& s, Gui& gui) {
  if (!ini.has_section("advanced")) return;
  const std::pair<const char*, std::string Settings::*> bases[] = {
      {"api_base", &Settings::api_base},
      {"web_base", &Settings::web_base},
      {"static_base", &Settings::static_base},
      {"geocoder_base", &Settings::geocoder_base},
  };
  for (const auto& [name, field] : bases) {
    try {
      auto value = ini.get("advanced", name);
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
  try {
    if (const auto value = ini.get("advanced", "page_wait")) {
      std::istringstream in(*value);
      double seconds = 0;
      std::string rest;
      if (!(in >> seconds) || (in >> rest) || !std::isfinite(seconds) || seconds < 0 ||
          seconds > 86400) {
        throw ParseError("setting.ini [advanced] page_wait: \"" + *value +
                         "\" is not a number of seconds from 0 to 86400");
      }
      s.page_wait = seconds;
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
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

void read_settings_text(const std::string& text, Gui& gui) {
  IniFile ini;
  try {
    ini = IniFile::parse(text);
  } catch (...) {
    QB_ERROR_MES(gui);
    return;
  }
  try {
    read_config(ini, g_settings);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  read_advanced(ini, g_settings, gui);
}

void setting(Gui& gui) { setting_from_file("./setting.ini", gui); }

}  // namespace quillaby
