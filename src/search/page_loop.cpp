#include "search/page_loop.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/gui.h"
#include "core/settings.h"
#include "core/temp_files.h"
#include "download/ahead.h"
#include "download/naming.h"
#include "download/save.h"
#include "dupstore/store.h"
#include "net/http.h"
#include "net/retry.h"
#include "search/api_gate.h"
#include "search/place.h"
#include "search/request.h"

namespace quillaby {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The service is asked for at most one page every 5 seconds.
constexpr auto kPagePace = std::chrono::seconds(5);
// The pause looks at the run flag this often, so Stop ends it promptly.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

bool running() { return run_state().main_loop.load(); }

// Values that start afresh with every page. A member a photo lacks keeps the
// value an earlier photo of the same page gave it.
struct PageValues {
  PhotoMeta meta;
  std::string farm = "0", server = "0", id = "0", secret = "0";
};

// A page's work in the order a one-at-a-time run does it: the files to save,
// the failures to report, and the points where Stop is looked at. Made from
// the answer alone, before anything is fetched, so the files' transfers can
// start ahead of their turn.
struct PagePlan {
  struct Step {
    enum class Kind { file, failure, stop_check, photo_done };
    Kind kind;
    std::size_t file = 0;  // index into `files`
    std::exception_ptr error;
    int line = 0;
  };
  std::vector<FileToSave> files;
  std::vector<Step> steps;

  void save(FileToSave f) {
    steps.push_back({Step::Kind::file, files.size(), nullptr, 0});
    files.push_back(std::move(f));
  }
  void failure(std::exception_ptr e, int line) {
    steps.push_back({Step::Kind::failure, 0, std::move(e), line});
  }
  void stop_check() { steps.push_back({Step::Kind::stop_check, 0, nullptr, 0}); }
  void photo_done() { steps.push_back({Step::Kind::photo_done, 0, nullptr, 0}); }
};

std::string without_zz(std::string url) {
  static const std::string zz = "?zz=1";
  for (auto at = url.find(zz); at != std::string::npos; at = url.find(zz, at))
    url.erase(at, zz.size());
  return url;
}

// Reads member `name` of photo i into `out` when the photo has it.
void read_member(const json& i, const char* name, std::string& out) {
  if (const auto m = i.find(name); m != i.end()) out = member_text(*m, name);
}

struct SizeStep {
  const char* member;
  long long Settings::*flag;
  bool stop_check_after;
};

// The order in which a photo's sizes are saved, and where Stop is looked at.
// url_s has its place under _s, which no setting turns on.
constexpr SizeStep kSizeSteps[] = {
    {"url_z", &Settings::_z, true},   {"url_c", &Settings::_c, true},
    {"url_o", &Settings::_o, true},   {"url_l", &Settings::_b, false},
    {"url_t", &Settings::_t, false},  {"url_s", &Settings::_s, false},
    {"url_n", &Settings::_n, false},  {"url_q", &Settings::_q, false},
    {"url_sq", &Settings::_sq, true}, {"url_h", &Settings::_h, true},
    {"url_k", &Settings::_k, false},
};

// Plans photo i. A stop check that finds the run flag clear leaves the photo
// loop, and the photo then does not count.
void plan_photo(const json& i, PageValues& v, std::optional<std::string>& img_url,
                const std::string& fol_st, PagePlan& plan) {
  const Settings& s = settings();
  try {
    read_member(i, "id", v.id);
    if (const auto media = i.find("media"); media != i.end() && *media == "video") {
      // The id names the video's file, so it must not name a path: one that
      // did could reach outside the search's folder.
      if (v.id.find_first_of("/\\") != std::string::npos)
        throw ParseError("photo id " + v.id + " cannot name a file: it holds a path separator");
      plan.save(video_file(video_address(v.id), v.id, fol_st));
    }
    plan.stop_check();

    read_member(i, "farm", v.farm);
    read_member(i, "server", v.server);
    read_member(i, "id", v.id);
    read_member(i, "secret", v.secret);
    if (i.contains("tags")) {
      v.meta.tags = member_text(i.at("tags"), "tags");
      for (char& c : v.meta.tags)
        if (c == ' ') c = ';';
    }
    read_member(i, "ownername", v.meta.ownername);
    read_member(i, "title", v.meta.title);
    if (const auto d = i.find("description"); d != i.end()) {
      if (!d->is_object() || !d->contains("_content"))
        throw ParseError("photo " + v.id +
                         ": description is not an object with _content: " + value_for_message(*d));
      v.meta.description = member_text(d->at("_content"), "description._content");
    }
    read_member(i, "datetaken", v.meta.datetaken);

    if (s.max_size == 1) {
      if (const auto url = max_size_sub(i)) plan.save(image_file(*url, v.meta, fol_st));
    } else {
      for (const SizeStep& step : kSizeSteps) {
        if (s.*step.flag == 1 && i.contains(step.member)) {
          std::string url = member_text(i.at(step.member), step.member);
          if (std::string_view(step.member) == "url_z") url = without_zz(url);
          plan.save(image_file(url, v.meta, fol_st));
        }
        if (step.stop_check_after) plan.stop_check();
      }
    }
    img_url = standard_image_address(v.farm, v.server, v.id, v.secret);
  } catch (...) {
    plan.failure(std::current_exception(), __LINE__);
  }
  // Before the first address of the search was built there is nothing to
  // save here.
  if (s.max_size != 1 && s._normal == 1 && img_url) plan.save(image_file(*img_url, v.meta, fol_st));
  plan.photo_done();
}

// Carries out a page's plan in its order, the transfers of the files ahead
// running meanwhile. After Stop no transfer starts; those already started
// are still saved in their turn, with everything between them, and the page
// ends where none lies ahead.
void run_plan(const PagePlan& plan, long long& count, const std::function<void()>& counted,
              Gui& gui) {
  SaveAhead ahead(plan.files, static_cast<std::size_t>(settings().connections));
  const auto stop_here = [&] { return !running() && !ahead.fetching(); };
  for (const PagePlan::Step& step : plan.steps) {
    ahead.fetch_ahead();
    switch (step.kind) {
      case PagePlan::Step::Kind::file:
        if (stop_here()) return;
        ahead.save(step.file, gui);
        break;
      case PagePlan::Step::Kind::failure:
        gui.error_mes(step.error, step.line);
        break;
      case PagePlan::Step::Kind::stop_check:
        if (stop_here()) return;
        break;
      case PagePlan::Step::Kind::photo_done:
        ++count;
        counted();
        if (stop_here()) return;
        break;
    }
  }
}

// The photos of a page that this search has not listed before, noting their
// ids as listed. A photo without a readable id cannot be recognised again,
// so it always counts as new.
std::vector<const json*> unseen_photos(const json& photos, std::unordered_set<std::string>& seen) {
  std::vector<const json*> out;
  for (const json& i : photos) {
    std::optional<std::string> id;
    if (i.is_object()) {
      if (const auto m = i.find("id"); m != i.end() && (m->is_string() || m->is_number()))
        id = member_text(*m, "id");
    }
    if (!id || seen.insert(*id).second) out.push_back(&i);
  }
  return out;
}

}  // namespace

// Passing faults are retried; a "service unavailable" answer that stays so
// is handed on, so reading it reports the service's word as for any
// unreadable answer.
std::string fetch_answer(const std::string& url, Gui& gui) {
  const std::string shown = mask_api_key(url, settings().api_st);
  std::string body;
  try {
    try {
      return with_retries(shown, gui, [&] {
        body.clear();
        if (!api_gate(gui)) throw StoppedWaiting{};
        body = http_get_text(url);
        if (const auto busy = service_busy_message(body))
          throw HttpError(shown + ": " + *busy, TransferFault::service_busy, *busy);
        return body;
      });
    } catch (const HttpError& e) {
      if (e.fault() == TransferFault::service_busy) return body;
      throw e.retold(mask_api_key(e.what(), settings().api_st));
    }
  } catch (const StoppedWaiting&) {
    // Stop ended a wait: the loop's next check ends the search.
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return "";
}

namespace {

// Temporaries a killed run left in the folder would stay for ever; one it
// had already linked into place may still owe the store its digest.
void tidy_folder(const std::string& folder, Gui& gui) {
  remove_stale_temporaries(folder, gui,
                           [&gui](const std::string& path) { remember_placed_digest(path, gui); });
}

// Reports the search's progress to the window: started when made, then
// every change, and finished when the search ends without a stop (whichever
// of its ends it takes). While a file streams in, the part of it that has
// arrived moves the gauge a few times a second, never backwards: a photo's
// second size does not start it again from nothing.
class SearchProgress {
 public:
  SearchProgress(Gui& gui, const std::string& name)
      : gui_(gui), ticks_([this](std::uint64_t received, std::uint64_t length) {
          arrived(received, length);
        }) {
    p_.name = name;
    gui_.progress(p_);
  }
  ~SearchProgress() {
    if (ended_) return;
    try {
      end(Progress::Phase::finished);
    } catch (...) {
      // A report that cannot be queued only leaves the gauge where it was.
    }
  }
  SearchProgress(const SearchProgress&) = delete;
  SearchProgress& operator=(const SearchProgress&) = delete;

  void page(long long n) {
    p_.page = n;
    gui_.progress(p_);
  }
  void total(long long n) {
    p_.total = n;
    p_.phase = Progress::Phase::running;
    gui_.progress(p_);
  }
  void count(long long n) {
    p_.count = n;
    p_.part = 0.0;
    p_.phase = Progress::Phase::running;
    gui_.progress(p_);
  }
  void end(Progress::Phase phase) {
    ended_ = true;
    p_.phase = phase;
    gui_.progress(p_);
  }

 private:
  void arrived(std::uint64_t received, std::uint64_t length) {
    if (ended_ || p_.phase != Progress::Phase::running || length == 0) return;
    const double part = std::min(1.0, static_cast<double>(received) / static_cast<double>(length));
    const auto now = Clock::now();
    if (part <= p_.part || now - last_tick_ < std::chrono::milliseconds(250)) return;
    last_tick_ = now;
    p_.part = part;
    gui_.progress(p_);
  }

  Gui& gui_;
  Progress p_;
  bool ended_ = false;
  Clock::time_point last_tick_{};
  TransferTickScope ticks_;
};

}  // namespace

// The folders above it are made too: a first run has no download folder yet.
void make_sub_folder(const std::string& fol_st, Gui& gui) {
  try {
    const std::filesystem::path dir(search_folder(fol_st));
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
      throw FileError(dir.string() + ": the folder cannot be created: " +
                      (ec ? ec.message() : std::string("not a folder")));
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

std::optional<std::string> max_size_sub(const json& i) {
  for (const char* member : {"url_o", "url_k", "url_h", "url_l", "url_c", "url_z", "url_m"}) {
    if (!i.contains(member)) continue;
    std::string url = member_text(i.at(member), member);
    if (std::string_view(member) == "url_z") url = without_zz(url);
    return url;
  }
  return std::nullopt;
}

void wait_func(Gui& gui, Clock::time_point page_began) {
  const std::optional<double>& page_wait = settings().page_wait;
  Clock::time_point until;
  if (!page_wait) {
    until = page_began + kPagePace;
  } else if (*page_wait == 0) {
    return;
  } else {
    until = Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*page_wait));
  }
  gui.mes("wait開始します。", 1);
  try {
    for (auto now = Clock::now(); now < until && running(); now = Clock::now())
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kWaitSlice));
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

void end_stopped(Gui& gui) {
  if (settings().mes_clear == 1) gui.mes("", 2);
}

void photo_page_loop(const PhotoSource& source, std::string fol_st, Gui& gui) {
  const Settings& s = settings();
  long long count = 0;
  long long page_su_int = s.start_page != 1 ? s.start_page - 1 : 0;
  std::optional<std::string> img_url;
  // Every photo id listed so far: a photo is handled once however many pages
  // list it, and past the service's cap pages list nothing new.
  std::unordered_set<std::string> seen;
  // A list named by its first answer gets its folder then.
  bool first_page = true;
  const bool named_later = source.folder_name && s.make_folder == 1;
  // Without a sub-folder the files go into the download folder itself.
  if (!named_later && fol_st.empty()) make_sub_folder(fol_st, gui);
  if (!named_later) tidy_folder(search_folder(fol_st), gui);

  SearchProgress progress(gui, source.name);
  const auto stopped_end = [&] {
    progress.end(Progress::Phase::stopped);
    end_stopped(gui);
  };

  for (;;) {
    const auto page_began = Clock::now();
    ++page_su_int;
    gui.mes(std::to_string(page_su_int), 3);
    progress.page(page_su_int);
    gui.mes(std::to_string(page_su_int) + "ページ目", 1);

    const std::string url = source.request(page_su_int);
    gui.mes(mask_api_key(url, s.api_st) + "を取得します。", 1);

    const std::string body = fetch_answer(url, gui);
    if (!running()) return stopped_end();

    json answer;
    long long total = 0;
    try {
      answer = parse_answer(body);
      if (source.complete) source.complete(answer, gui);
      total = answer_total(answer, source.answer_key);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
    if (!running()) return stopped_end();

    if (first_page && named_later) {
      try {
        fol_st = source.folder_name(answer);
      } catch (...) {
        QB_ERROR_MES(gui);
      }
      make_sub_folder(fol_st, gui);
      tidy_folder(search_folder(fol_st), gui);
    }
    first_page = false;

    gui.mes("画像総数" + std::to_string(total), 1);
    progress.total(total);

    long long count2 = 0;
    const json* photos = nullptr;
    try {
      photos = &answer_photos(answer, source.answer_key);
      for (std::size_t k = 0; k < photos->size() && running(); ++k) ++count2;
    } catch (...) {
      QB_ERROR_MES(gui);
      photos = nullptr;  // ends the search as an empty page does
    }

    gui.mes("取得済み画像数" + std::to_string(count), 1);
    gui.mes("取得画像数" + std::to_string(count2), 1);

    if (photos) {
      const std::vector<const json*> fresh = unseen_photos(*photos, seen);
      if (count2 > 0 && fresh.empty()) {
        gui.mes("同じ写真の繰り返しなので、この検索を終わります。", 1);
        return;
      }
      PageValues values;
      PagePlan plan;
      for (const json* i : fresh) plan_photo(*i, values, img_url, fol_st, plan);
      run_plan(
          plan, count, [&] { progress.count(count); }, gui);
    }
    if (!running()) return stopped_end();

    if (count2 == 0) return;
    if (total <= count) return;
    if (count2 < 20) return;
    if (s.end_page != 0 && s.end_page <= page_su_int) return;

    // The pace counts from when the request went, which the gate knows.
    const auto sent = std::max(page_began, last_api_request().value_or(page_began));
    if (Clock::now() - sent < kPagePace) {
      gui.mes("api連続取得防止の為にwait開始", 1);
      wait_func(gui, sent);
    }
  }
}

void flicker_main_loop(const std::string& text_st, const std::string& fol_text, Gui& gui) {
  search_main_loop(text_st, fol_text, std::nullopt, gui);
}

void search_main_loop(const std::string& text_st, const std::string& fol_text,
                      std::optional<Mode> fixed_mode, Gui& gui) {
  if (!running()) return;
  const Settings& s = settings();
  const auto mode_now = [&] { return fixed_mode ? *fixed_mode : gui.mode(); };

  // Without a key the service answers nothing but its refusal.
  if (s.api_st.empty()) {
    gui.mes("setting.ini の api に API キーを入れてください。", 1);
    return;
  }
  PlacePosition position;
  if (mode_now() == Mode::place) {
    if (s.yahoo_api_key.empty()) {
      gui.mes("setting.ini の yahoo_api_key にアプリケーションIDを入れてください。", 1);
      return;
    }
    position = place_lookup(text_st, gui);
  }

  std::string fol_st;
  if (s.make_folder == 1) {
    fol_st = kinshi_replace(fol_text);
    make_sub_folder(fol_st, gui);
  }

  PhotoSource source;
  source.name = fol_text;
  source.request = [&, parts = filter_parts(s)](long long page) mutable {
    return search_request(text_st, mode_now(), parts, position.lat_st, position.lng_st, page);
  };
  photo_page_loop(source, fol_st, gui);
}

}  // namespace quillaby
