#pragma once
// Settings read once at start-up from "./setting.ini", and the run state that
// the GUI thread and the worker share. After start-up the settings never
// change; the run state's rules live with the worker (run/worker.h).
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/site_address.h"

namespace quillaby {

class Gui;

struct Settings {
  // [config]
  std::string local_folder = "./";  // down_folder: a prefix, no separator added
  long long time_fix = 0;
  std::string api_st;  // api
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
};

// The process's settings. Written only by setting()/setting_from_file().
Settings& settings();

// A request made during a run, waiting for its turn: the text as it was
// typed, pasted or dropped, and what the intake recognised in it. A plain
// text (kind none) is searched as typed with the mode selected when its turn
// comes.
struct QueuedRequest {
  std::string text;
  SiteAddress address;

  QueuedRequest(std::string t = {}, SiteAddress a = {})
      : text(std::move(t)), address(std::move(a)) {}
  QueuedRequest(const char* t) : text(t) {}
  bool operator==(const QueuedRequest& o) const { return text == o.text && address == o.address; }
};

struct RunState {
  std::atomic<bool> main_loop{true};  // run flag
  std::atomic<bool> end_flag{true};   // idle flag; changed under `lock`
  std::mutex lock;                    // guards queue_lists and end_flag's changes
  std::deque<QueuedRequest> queue_lists;
};

RunState& run_state();
// Puts the run state into its initial values: running allowed, idle, no queue.
void reset_run_state();

// Resets the settings to their defaults and the run state to its initial
// values, then reads "./setting.ini" if it exists. Problems go to
// gui.error_mes.
void setting(Gui& gui);
// The same with another file; used by setting() and by tests.
void setting_from_file(const std::string& path, Gui& gui);
// Reads settings from the bytes of a settings file (UTF-8, UTF-16 with its
// byte-order mark, or CP932), over the current values (setting_from_file
// resets them first).
void read_settings_text(const std::string& bytes, Gui& gui);

}  // namespace quillaby
