#pragma once
// Settings read from "./setting.ini" at start-up and again before each run.
// While a run is under way the settings never change (run/run_state.h says
// when they may be read again).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/site_address.h"

namespace quillaby {

class Gui;

struct Settings {
  // [config]
  std::string local_folder = "./";  // down_folder: a prefix, no separator added
  long long time_fix = 0;
  std::string api_st;  // api
  // api_secret: the key's secret, for signing in. Optional and outside the
  // ordered keys, so a file without it reads as it always did.
  std::string api_secret;
  long long _b = 0, _z = 0, _h = 0, _c = 0, _k = 0, _o = 0, _q = 0, _t = 0, _sq = 0, _n = 0;
  long long _3k = 0, _4k = 0, _5k = 0, _6k = 0;  // 3k..6k: optional keys
  long long _normal = 0;                         // m
  long long _s = 0;                              // no key sets it
  long long _exif = 0;
  long long sort = 0, _media = 0, _style = 0, _color = 0, orientation = 0, _license = 0;
  long long max_size = 0;
  long long wget_flag = 0;  // wget
  long long start_page = 1, end_page = 0;
  long long make_folder = 0;
  long long auto_start = 0, loop_wait = 0, batch_loop = 0;  // read, no effect
  long long hash_sqlite = 0, hash_sqlite_auto_del = 0;
  std::string yahoo_api_key;
  long long yahoo_api_type = 0, yahoo_api_category = 0;
  long long _radio_check = 0;  // radio_check
  long long mes_clear = 0;

  // [advanced]: where the services live, the pause between pages, and how
  // many transfers run at once.
  std::string api_base = "https://api.flickr.com";
  std::string web_base = "https://www.flickr.com";
  std::string static_base = "https://farm{farm}.staticflickr.com";
  std::string geocoder_base = "https://map.yahooapis.jp";
  // Seconds; nothing means "until 5 seconds have passed since the page began".
  std::optional<double> page_wait;
  // Retries of a request after a passing fault (0: none), and the seconds
  // before the first retry (doubled for each next one).
  long long retries = 4;
  double retry_wait = 1.0;
  // Transfers of a page's files in flight at once; 1 fetches one at a time.
  long long connections = 8;
  // The largest image and video bodies kept, in MiB, and the free space in
  // MiB that saving leaves on the download folder's disk.
  long long max_image_mb = 512;
  long long max_video_mb = 16384;
  long long min_free_mb = 1024;
  // "ja" or "en" sets the language of the texts; empty follows the locale.
  std::string language;
  // Sidecars beside each photo's files: "<photo id>.json" and "<file>.xmp".
  bool metadata_json = false;
  bool metadata_xmp = false;
  // 0: every run walks its source whole, not only what is new since the last.
  long long incremental = 1;
  // The service's safe_search (1 safe, 2 moderate, 3 restricted) for searches
  // of other people's photos; 0 sends none. The account's own lists always
  // ask for every level.
  long long safe_search = 0;
  // What people wrote of each photo and who is in it, asked per photo
  // after the list: comments, notes, people tagged, who faved it.
  bool social_comments = false;
  bool social_notes = false;
  bool social_people = false;
  bool social_faves = false;
  // 1: an account's backup ends by bringing its browsable copy up to date.
  long long site = 1;
  // 1: a complete run of the account's backup moves aside what is gone from
  // the service (search/mirror.h says when it may).
  long long mirror_removals = 0;
};

// The process's settings. Written only by setting()/setting_from_file()
// and, between runs, reread_settings().
Settings& settings();

// One entry of a choice: the label the dialog shows (a tr_noop text, or a
// name that stays as it is), and its wire value. For a number key the
// entry's place in the list, from 0, is the number the file holds, and the
// wire value is what a search request says for it ("" for nothing); for a
// word key it is the word the file holds ("" for no key at all).
struct SettingChoice {
  const char* label;
  const char* wire;
};

// Two flags that one value sets by naming words (metadata's "json,xmp").
struct SettingFlags {
  bool Settings::*first;
  const char* first_word;
  bool Settings::*second;
  const char* second_word;
};

// One word of a set-of-words value (social's "comments,notes"): the flag it
// sets and the dialog's label for it.
struct SettingWord {
  const char* word;
  bool Settings::*flag;
  const char* label;
};

// A key of setting.ini: where it lives, what it may hold, the field it sets
// and how the dialog offers it. The reader, the writer (core/ini_writer.h)
// and the dialog all ask the key's one parse, so they agree.
struct SettingKey {
  enum class Kind {
    text,              // taken as it stands
    folder,            // text; empty means the working folder
    whole,             // a decimal whole number, from low to high when ranged
    zero_one,          // exactly "0" or "1"
    seconds,           // a number of seconds (fractions allowed) from 0 to high
    optional_seconds,  // the same, into a field that is empty unless set
    address,           // an http:// or https:// address, read without the slashes it ends with
    language,          // empty, or a language we ship ("ja", "en")
    flag_words,        // the two words of `flags`, alone or both, separated by a comma
    word_set,          // any of `words`, separated by commas; empty for none
  };
  const char* section;  // "config", or "advanced" (whose name is matched in any letter case)
  const char* name;
  Kind kind;
  long long low = 0, high = 0;
  bool ranged = false;
  // [config]'s keys are read in order and the first missing or malformed one
  // ends the reading; an optional key may be missing, and a bad value in it
  // is reported and keeps its default.
  bool optional = false;
  // Read before every other key, so that their reports are in its language.
  bool first = false;
  // The field it sets: the one that fits its kind.
  std::string Settings::*text = nullptr;
  long long Settings::*number = nullptr;
  double Settings::*seconds = nullptr;
  std::optional<double> Settings::*maybe_seconds = nullptr;
  const SettingFlags* flags = nullptr;
  // A choice's entries, in the order of their numbers; empty for a key the
  // dialog offers otherwise.
  std::vector<SettingChoice> choices = {};
  // A word_set's words, in the order the file and the dialog give them.
  std::vector<SettingWord> words = {};
};

// Every key the program knows: [config] in reading order, then its optional
// keys, then [advanced].
const std::vector<SettingKey>& setting_keys();
// The key named so (letter case aside), or nullptr.
const SettingKey* find_setting_key(const std::string& section, const std::string& name);
// Reads `value` (as the reader sees it, references resolved) into the key's
// field of `into`. Throws ParseError, naming the key and the value, when it
// is not one the key may hold; `into` is then unchanged.
void parse_setting(const SettingKey& key, const std::string& value, Settings& into);
// parse_setting() without keeping the result.
void check_setting_value(const SettingKey& key, const std::string& value);
// The value the program uses when the key is absent, as the file would
// write it ("" for keys that mean nothing until set).
std::string setting_default(const SettingKey& key);
// The wire value of the [config] choice `name` for the number `s` holds
// for it; "" when it has none.
std::string setting_wire(const Settings& s, const char* name);

// How a settings file's bytes are encoded.
enum class SettingsEncoding { utf8, utf8_bom, utf16le, utf16be, cp932 };
struct SettingsText {
  std::string utf8;  // with the byte-order mark of a UTF-8 file, if it has one
  SettingsEncoding encoding;
};
// A settings file's text: UTF-16 by its byte-order mark, else UTF-8 when
// every byte is valid UTF-8, else CP932. Throws ParseError naming the line
// that is valid in none.
SettingsText decode_settings(const std::string& bytes);

// Resets the settings to their defaults, then reads "./setting.ini" if it exists. Problems go to
// gui.error_mes.
void setting(Gui& gui);
// The same with another file; used by setting() and by tests.
void setting_from_file(const std::string& path, Gui& gui);
// The settings a file holds, over the defaults (none when it is absent).
Settings settings_in_file(const std::string& path, Gui& gui);
// The file setting() or setting_from_file() read last.
const std::string& settings_file();
// Reads settings_file() again. Only between runs: a run under way keeps
// the settings it started with (run/run_state.h's reread_settings_when_idle).
void reread_settings(Gui& gui);
// Reads settings from the bytes of a settings file (UTF-8, UTF-16 with its
// byte-order mark, or CP932), over the current values (setting_from_file
// resets them first).
void read_settings_text(const std::string& bytes, Gui& gui);

// The whole settings file's bytes. Throws FileError.
std::string read_settings_bytes(const std::string& path);

}  // namespace quillaby
