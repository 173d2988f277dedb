#include "core/settings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <locale>
#include <sstream>
#include <vector>

#include "core/core_dumps.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/ini.h"
#include "core/sizes.h"
#include "core/text.h"
#include "core/text_convert.h"

namespace quillaby {

namespace {

Settings g_settings;
// The file setting()/setting_from_file() read last, read again for each run.
std::string g_settings_file = "./setting.ini";

using Kind = SettingKey::Kind;

// More transfers at once than this gain nothing on any line and only load the
// service.
constexpr long long kMaxConnections = 64;

const SettingFlags kSidecars = {&Settings::metadata_json, "json", &Settings::metadata_xmp, "xmp"};

SettingKey whole(const char* name, long long Settings::*field) {
  return {.section = "config", .name = name, .kind = Kind::whole, .number = field};
}

// A [config] number from low to high; outside them the value is reported and
// the key keeps its default, and the reading goes on.
SettingKey ranged(const char* name, long long Settings::*field, long long low, long long high,
                  std::vector<SettingChoice> choices = {}) {
  return {.section = "config",
          .name = name,
          .kind = Kind::whole,
          .low = low,
          .high = high,
          .ranged = true,
          .number = field,
          .choices = std::move(choices)};
}

SettingKey text(const char* section, const char* name, std::string Settings::*field,
                bool optional = false) {
  return {
      .section = section, .name = name, .kind = Kind::text, .optional = optional, .text = field};
}

SettingKey address(const char* name, std::string Settings::*field) {
  return {
      .section = "advanced", .name = name, .kind = Kind::address, .optional = true, .text = field};
}

// Sizes added after files without them were written: they may be missing,
// so a file that lacks them, or ends the ordered reading early, reads as it
// always did.
SettingKey later_size(const char* name, long long Settings::*field) {
  SettingKey key = whole(name, field);
  key.optional = true;
  return key;
}

// A number of [advanced], where every key may be missing and a bad value
// keeps its default.
SettingKey advanced_number(const char* name, long long Settings::*field, long long low,
                           long long high) {
  SettingKey key = ranged(name, field, low, high);
  key.section = "advanced";
  key.optional = true;
  return key;
}

// A [config] number whose choices only the dialog names.
std::vector<SettingChoice> labels(std::initializer_list<const char*> texts) {
  std::vector<SettingChoice> out;
  for (const char* t : texts) out.push_back({t, ""});
  return out;
}

// The sizes' keys, from the table of sizes: those read in order, or the
// later ones, which may be missing.
void add_size_keys(std::vector<SettingKey>& keys, bool later) {
  if (!later) {
    for (const PhotoSize* size : sizes_by(&PhotoSize::config_rank))
      keys.push_back(whole(size->key.data(), size->flag));
    return;
  }
  for (const PhotoSize& size : kPhotoSizes)
    if (size.optional_key) keys.push_back(later_size(size.key.data(), size.flag));
}

std::vector<SettingKey> all_keys() {
  std::vector<SettingKey> keys = {
      // [config], in the order it is read.
      {.section = "config",
       .name = "down_folder",
       .kind = Kind::folder,
       .text = &Settings::local_folder},
      whole("time_fix", &Settings::time_fix),
      text("config", "api", &Settings::api_st),
  };
  add_size_keys(keys, false);
  keys.insert(
      keys.end(),
      {
          whole("exif", &Settings::_exif),
          ranged("sort", &Settings::sort, 0, 6,
                 {{tr_noop("投稿日（新しい順）"), "&sort=date-posted-desc"},
                  {tr_noop("投稿日（古い順）"), "&sort=date-posted-asc"},
                  {tr_noop("撮影日（古い順）"), "&sort=date-taken-asc"},
                  {tr_noop("撮影日（新しい順）"), "&sort=date-taken-desc"},
                  {tr_noop("注目度（高い順）"), "&sort=interestingness-desc"},
                  {tr_noop("注目度（低い順）"), "&sort=interestingness-asc"},
                  {tr_noop("関連度"), "&sort=relevance"}}),
          ranged("media", &Settings::_media, 0, 2,
                 {{tr_noop("両方"), ""},
                  {tr_noop("動画だけ"), "&media=video"},
                  {tr_noop("写真だけ"), "&media=photo"}}),
          ranged("style", &Settings::_style, 0, 4,
                 {{tr_noop("指定なし"), ""},
                  {tr_noop("白黒"), "&styles=blackandwhite"},
                  {tr_noop("パターン"), "&styles=pattern"},
                  {tr_noop("ミニマル"), "&styles=minimalism"},
                  {tr_noop("被写界深度"), "&styles=depthoffield"}}),
          // The service's colour codes, one hex digit each, named as its
          // search page names them.
          ranged("color", &Settings::_color, 0, 15,
                 {{tr_noop("指定なし"), ""},
                  {tr_noop("赤"), "&color_codes=0"},
                  {tr_noop("濃いオレンジ"), "&color_codes=1"},
                  {tr_noop("オレンジ"), "&color_codes=2"},
                  {tr_noop("淡い黄色"), "&color_codes=3"},
                  {tr_noop("レモンイエロー"), "&color_codes=4"},
                  {tr_noop("スクールバスイエロー"), "&color_codes=5"},
                  {tr_noop("緑"), "&color_codes=6"},
                  {tr_noop("濃いライムグリーン"), "&color_codes=7"},
                  {tr_noop("シアン"), "&color_codes=8"},
                  {tr_noop("青"), "&color_codes=9"},
                  {tr_noop("紫"), "&color_codes=a"},
                  {tr_noop("ピンク"), "&color_codes=b"},
                  {tr_noop("白"), "&color_codes=c"},
                  {tr_noop("灰色"), "&color_codes=d"},
                  {tr_noop("黒"), "&color_codes=e"}}),
          ranged("orientation", &Settings::orientation, 0, 3,
                 {{tr_noop("指定なし"), ""},
                  {tr_noop("横長"), "&orientation=landscape"},
                  {tr_noop("縦長"), "&orientation=portrait"},
                  {tr_noop("正方形"), "&orientation=square"}}),
          // Named by what every licence of the group allows.
          ranged("license", &Settings::_license, 0, 6,
                 {{tr_noop("指定なし"), ""},
                  {tr_noop("クリエイティブ・コモンズ"), "&license=2,3,4,5,6,9"},
                  {tr_noop("商用利用できる"), "&license=4,5,6,9,10"},
                  {tr_noop("改変できる"), "&license=1,2,9,10"},
                  {tr_noop("商用利用も改変もできる"), "&license=4,5,9,10"},
                  {tr_noop("著作権の制限が知られていない"), "&license=7,9,10"},
                  {tr_noop("米国政府の著作物"), "&license=8"}}),
          whole("max_size", &Settings::max_size),
          // Any number reads; the dialog offers the three that mean something.
          {.section = "config",
           .name = "wget",
           .kind = Kind::whole,
           .number = &Settings::wget_flag,
           .choices = labels({tr_noop("内蔵"), "wget", tr_noop("動画だけ（画像は取得しない）")})},
          ranged("start_page", &Settings::start_page, 1, 100000),
          ranged("end_page", &Settings::end_page, 0, 100000),
          whole("make_folder", &Settings::make_folder),
          whole("auto_start", &Settings::auto_start),
          whole("loop_wait", &Settings::loop_wait),
          whole("batch_loop", &Settings::batch_loop),
          whole("hash_sqlite", &Settings::hash_sqlite),
          whole("hash_sqlite_auto_del", &Settings::hash_sqlite_auto_del),
          text("config", "yahoo_api_key", &Settings::yahoo_api_key),
          ranged("yahoo_api_type", &Settings::yahoo_api_type, 0, 1,
                 labels({tr_noop("コンテンツジオコーダ"), tr_noop("ジオコーダ")})),
          ranged("yahoo_api_category", &Settings::yahoo_api_category, 0, 1,
                 labels({tr_noop("住所"), tr_noop("ランドマーク")})),
          ranged(
              "radio_check", &Settings::_radio_check, 0, 3,
              labels({tr_noop("ユーザー画像"), tr_noop("検索"), tr_noop("タグ"), tr_noop("地名")})),
          whole("mes_clear", &Settings::mes_clear),

          // [config] keys that may be missing. The key's secret is needed only
          // for signing in.
          text("config", "api_secret", &Settings::api_secret, true),
      });
  add_size_keys(keys, true);
  keys.insert(keys.end(),
              {

                  // [advanced]: optional, and each key stands alone.
                  address("api_base", &Settings::api_base),
                  address("web_base", &Settings::web_base),
                  address("static_base", &Settings::static_base),
                  address("geocoder_base", &Settings::geocoder_base),
                  {.section = "advanced",
                   .name = "page_wait",
                   .kind = Kind::optional_seconds,
                   .high = 86400,
                   .optional = true,
                   .maybe_seconds = &Settings::page_wait},
                  advanced_number("retries", &Settings::retries, 0, 100),
                  {.section = "advanced",
                   .name = "retry_wait",
                   .kind = Kind::seconds,
                   .high = 600,
                   .optional = true,
                   .seconds = &Settings::retry_wait},
                  advanced_number("connections", &Settings::connections, 1, kMaxConnections),
                  advanced_number("max_image_mb", &Settings::max_image_mb, 1, 1 << 20),
                  advanced_number("max_video_mb", &Settings::max_video_mb, 1, 1 << 24),
                  advanced_number("min_free_mb", &Settings::min_free_mb, 0, 1 << 20),
                  {.section = "advanced",
                   .name = "metadata",
                   .kind = Kind::flag_words,
                   .optional = true,
                   .flags = &kSidecars,
                   .choices = {{tr_noop("書かない"), ""},
                               {"JSON", "json"},
                               {"XMP", "xmp"},
                               {tr_noop("JSON と XMP"), "json,xmp"}}},
                  {.section = "advanced",
                   .name = "social",
                   .kind = Kind::word_set,
                   .optional = true,
                   .words = {{"comments", &Settings::social_comments, tr_noop("コメント")},
                             {"notes", &Settings::social_notes, tr_noop("メモ（注釈）")},
                             {"people", &Settings::social_people, tr_noop("写っている人")},
                             {"faves", &Settings::social_faves, tr_noop("お気に入りにした人")}}},
                  {.section = "advanced",
                   .name = "incremental",
                   .kind = Kind::zero_one,
                   .optional = true,
                   .number = &Settings::incremental},
                  {.section = "advanced",
                   .name = "safe_search",
                   .kind = Kind::whole,
                   .low = 0,
                   .high = 3,
                   .ranged = true,
                   .optional = true,
                   .number = &Settings::safe_search,
                   .choices = {{tr_noop("指定しない"), ""},
                               {tr_noop("安全なものだけ"), "1"},
                               {tr_noop("中程度まで"), "2"},
                               {tr_noop("制限付きまで"), "3"}}},
                  {.section = "advanced",
                   .name = "site",
                   .kind = Kind::zero_one,
                   .optional = true,
                   .number = &Settings::site},
                  {.section = "advanced",
                   .name = "mirror_removals",
                   .kind = Kind::zero_one,
                   .optional = true,
                   .number = &Settings::mirror_removals},
                  {.section = "advanced",
                   .name = "language",
                   .kind = Kind::language,
                   .optional = true,
                   .first = true,
                   .text = &Settings::language,
                   .choices = {{tr_noop("自動（デスクトップの言語）"), ""},
                               {tr_noop("日本語 (ja)"), "ja"},
                               {"English (en)", "en"}}},
              });
  return keys;
}

// An address without the slashes it may end with.
std::string without_end_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// The section that holds the key's values in `ini`, if there is one. Our
// own [advanced] is matched in any letter case.
std::optional<std::string> section_of(const IniFile& ini, const SettingKey& key) {
  if (std::string(key.section) == "advanced") return ini.section_any_case(key.section);
  if (ini.has_section(key.section)) return key.section;
  return std::nullopt;
}

// [config]'s ordered keys, until the first that is missing or malformed.
// Their faults read as they always have, and a number outside its range is
// the only one that lets the reading go on.
void read_ordered(const IniFile& ini, Settings& s, Gui& gui) {
  if (!ini.has_section("config")) throw ParseError("setting.ini: section [config] is missing");
  for (const SettingKey& key : setting_keys()) {
    if (std::string(key.section) != "config" || key.optional) continue;
    const auto value = ini.get("config", key.name);
    if (!value)
      throw ParseError(std::string("setting.ini [config]: key \"") + key.name + "\" is missing");
    try {
      parse_setting(key, *value, s);
    } catch (const ParseError&) {
      if (key.kind != Kind::whole) throw;
      const std::string where =
          std::string("setting.ini [config] ") + key.name + ": \"" + *value + "\" ";
      if (!is_whole_number_text(*value, true)) throw ParseError(where + "is not a whole number");
      if (!key.ranged) throw ParseError(where + "is too large");
      try {
        throw ParseError(where + "is outside " + std::to_string(key.low) + " to " +
                         std::to_string(key.high) + "; the default " +
                         std::to_string(Settings{}.*key.number) + " is used");
      } catch (...) {
        QB_ERROR_MES(gui);
      }
    }
  }
}

// The optional keys (`first`: those read before all others): a bad value,
// or one whose references cannot be resolved, is reported and its default
// kept, and the other keys are still read.
void read_optional(const IniFile& ini, bool first, Settings& s, Gui& gui) {
  for (const SettingKey& key : setting_keys()) {
    if (!key.optional || key.first != first) continue;
    try {
      const auto section = section_of(ini, key);
      if (!section) continue;
      if (const auto value = ini.get(*section, key.name)) parse_setting(key, *value, s);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
}

// A Gui that keeps a reading's reports to itself: the user saw them when the
// same bytes were read before.
class QuietGui : public Gui {
 public:
  explicit QuietGui(const Gui& inner) : inner_(inner) {}
  void mes(const std::string&, int) override {}
  Mode mode() const override { return inner_.mode(); }
  void report(const ErrorReport&) noexcept override {}

 private:
  const Gui& inner_;
};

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
  read_optional(ini, true, s, gui);
  // The language asked for applies to the reports of every other key.
  set_language_override(language_named(s.language));
  try {
    read_ordered(ini, s, gui);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  read_optional(ini, false, s, gui);
  if (!s.api_secret.empty()) no_core_dumps();
}

// The bytes of the settings file last read, when it could be read; a file
// read again with the same bytes has nothing new to report.
std::optional<std::string> g_read_bytes;

// The settings `path` holds. Reports its problems unless `quiet_when_same`
// and its bytes are those read last.
// The file's bytes; none when it is absent, or cannot be read (reported).
std::optional<std::string> settings_bytes_if_any(const std::string& path, Gui& gui) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  try {
    return read_settings_bytes(path);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return std::nullopt;
}

Settings read_settings_file(const std::string& path, Gui& gui, bool quiet_when_same) {
  Settings s;
  const std::optional<std::string> bytes = settings_bytes_if_any(path, gui);
  const bool same = quiet_when_same && bytes && bytes == g_read_bytes;
  g_read_bytes = bytes;
  if (!bytes) return s;
  QuietGui quiet(gui);
  read_settings_into(*bytes, s, same ? static_cast<Gui&>(quiet) : gui);
  return s;
}

}  // namespace

const std::vector<SettingKey>& setting_keys() {
  static const std::vector<SettingKey> keys = all_keys();
  return keys;
}

const SettingKey* find_setting_key(const std::string& section, const std::string& name) {
  for (const SettingKey& k : setting_keys())
    if (lower_ascii(section) == k.section && lower_ascii(name) == k.name) return &k;
  return nullptr;
}

void parse_setting(const SettingKey& key, const std::string& value, Settings& into) {
  const std::string where =
      std::string("setting.ini [") + key.section + "] " + key.name + ": \"" + value + "\" ";
  const std::string range = std::to_string(key.low) + " to " + std::to_string(key.high);
  switch (key.kind) {
    case Kind::text:
      into.*key.text = value;
      return;
    case Kind::folder:
      // An empty folder would make every save path start at "/" (the folder
      // and "/" come first); empty means the working folder.
      into.*key.text = value.empty() ? "./" : value;
      return;
    case Kind::whole: {
      if (!is_whole_number_text(value, true))
        throw ParseError(where + "is not a whole number" + (key.ranged ? " from " + range : ""));
      const auto v = parse_whole(value, true);
      if (!v && !key.ranged) throw ParseError(where + "is too large");
      if (key.ranged && (!v || *v < key.low || *v > key.high))
        throw ParseError(where + "is outside " + range);
      into.*key.number = *v;
      return;
    }
    case Kind::zero_one:
      if (value != "0" && value != "1") throw ParseError(where + "is not 0 or 1");
      into.*key.number = value == "1";
      return;
    case Kind::seconds:
    case Kind::optional_seconds: {
      const auto seconds = parse_decimal(value, true);
      if (!seconds || *seconds < 0 || *seconds > static_cast<double>(key.high))
        throw ParseError(where + "is not a number of seconds from 0 to " +
                         std::to_string(key.high));
      if (key.kind == Kind::seconds) {
        into.*key.seconds = *seconds;
      } else {
        into.*key.maybe_seconds = *seconds;
      }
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
      into.*key.text = address;
      return;
    }
    case Kind::language:
      if (!value.empty() && !language_named(value)) throw ParseError(where + "is not ja or en");
      into.*key.text = value;
      return;
    case Kind::flag_words: {
      // Either word, or both in any order with a comma between; empty for
      // neither. A bad value changes nothing.
      const SettingFlags& f = *key.flags;
      bool first = false, second = false;
      std::istringstream in(value);
      for (std::string part; !trim(value, " \t").empty() && std::getline(in, part, ',');) {
        const std::string word = trim(part, " \t");
        if (word != f.first_word && word != f.second_word)
          throw ParseError(where + "is not " + f.first_word + ", " + f.second_word + " or " +
                           f.first_word + "," + f.second_word + "; no sidecars are written");
        (word == f.first_word ? first : second) = true;
      }
      into.*f.first = first;
      into.*f.second = second;
      return;
    }
    case Kind::word_set: {
      std::vector<bool> on(key.words.size(), false);
      std::istringstream in(value);
      for (std::string part; !trim(value, " \t").empty() && std::getline(in, part, ',');) {
        const std::string word = trim(part, " \t");
        const auto it = std::find_if(key.words.begin(), key.words.end(),
                                     [&](const SettingWord& w) { return word == w.word; });
        if (it == key.words.end()) {
          std::string known;
          for (const SettingWord& w : key.words)
            known += (known.empty() ? "" : ", ") + std::string(w.word);
          throw ParseError(where + "is not a comma-separated list of " + known);
        }
        on[static_cast<std::size_t>(it - key.words.begin())] = true;
      }
      for (std::size_t k = 0; k < key.words.size(); ++k) into.*key.words[k].flag = on[k];
      return;
    }
  }
}

void check_setting_value(const SettingKey& key, const std::string& value) {
  Settings probe;
  parse_setting(key, value, probe);
}

std::string setting_default(const SettingKey& key) {
  const Settings defaults;
  if (key.text != nullptr) return defaults.*key.text;
  if (key.number != nullptr) return std::to_string(defaults.*key.number);
  if (key.seconds != nullptr) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << defaults.*key.seconds;
    return out.str();
  }
  return "";  // page_wait, metadata and social: nothing unless set
}

std::string setting_wire(const Settings& s, const char* name) {
  const SettingKey* key = find_setting_key("config", name);
  if (key == nullptr || key->number == nullptr) return "";
  const long long v = s.*key->number;
  if (v < 0 || v >= static_cast<long long>(key->choices.size())) return "";
  return key->choices[static_cast<std::size_t>(v)].wire;
}

SettingsText decode_settings(const std::string& bytes) { return settings_utf8(bytes); }

Settings& settings() { return g_settings; }
void setting_from_file(const std::string& path, Gui& gui) {
  g_settings_file = path;
  set_language_override(std::nullopt);
  g_settings = read_settings_file(path, gui, false);
}

Settings settings_in_file(const std::string& path, Gui& gui) {
  Settings s;
  if (const auto bytes = settings_bytes_if_any(path, gui)) read_settings_into(*bytes, s, gui);
  return s;
}

void read_settings_text(const std::string& bytes, Gui& gui) {
  read_settings_into(bytes, g_settings, gui);
}

const std::string& settings_file() { return g_settings_file; }

void reread_settings(Gui& gui) {
  // Each Start reads the file again; its problems were told when these
  // bytes were first read.
  g_settings = read_settings_file(g_settings_file, gui, true);
}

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
