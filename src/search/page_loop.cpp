#include "search/page_loop.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "account/sign_in.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/temp_files.h"
#include "core/url.h"
#include "download/ahead.h"
#include "download/naming.h"
#include "download/save.h"
#include "dupstore/store.h"
#include "net/http.h"
#include "net/policy.h"
#include "net/retry.h"
#include "search/account_run.h"
#include "search/photo_plan.h"
#include "search/place.h"
#include "search/request.h"
#include "search/sidecar_step.h"
#include "search/social_pass.h"
#include "search/source_sync.h"
#include "search/upload_windows.h"
#include "search/video_source.h"

namespace quillaby {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool running() { return !run_stopped(); }

// The service's "Invalid auth token" answer to a signed request.
constexpr int kInvalidAuthToken = 98;
// The service's answer to a key it does not know.
constexpr int kInvalidApiKey = 100;

// How a page's failed transfer ends its request: a connection that could
// not be made, or broke, or took too long, means the service is out of
// reach; anything else is an error of its own.
void tell_failure(std::exception_ptr failure, Gui& gui) {
  RequestOutcome o;
  o.kind = RequestOutcome::Kind::error;
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    const TransferFault f = e.fault();
    if (f == TransferFault::connect || f == TransferFault::reset || f == TransferFault::timeout)
      o.kind = RequestOutcome::Kind::unreachable;
    // The service's rate limit, still refusing after the retries: it takes
    // calls again when its answer says, or else within the hour it counts.
    if (f == TransferFault::status && e.status() == 429) {
      o.kind = RequestOutcome::Kind::hourly_limit;
      const auto now = std::chrono::system_clock::now();
      const double wait = retry_after_seconds(e.retry_after(), now).value_or(3600);
      o.until = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::duration<double>(wait));
    }
    o.detail = e.reason().empty() ? e.what() : e.reason();
  } catch (const std::exception& e) {
    o.detail = e.what();
  } catch (...) {
  }
  gui.outcome(o);
}

}  // namespace

// Passing faults are retried; a "service unavailable" answer that stays so
// is handed on, so reading it reports the service's word as for any
// unreadable answer.
std::string fetch_answer(const std::string& url, Gui& gui, CallKind kind,
                         Clock::time_point* sent_at, std::exception_ptr* failure) {
  const std::string shown = redact(url);
  const std::stop_token stop = run_stop_token();
  std::string body;
  try {
    try {
      const NetPolicy policy = net_policy(settings());
      return with_retries(policy.retry, stop, shown, gui, [&] {
        body.clear();
        if (!pacing().before_call(kind, gui, stop)) throw StoppedWaiting{};
        if (sent_at) *sent_at = pacing().now();
        // Signed at each attempt: a retry has a nonce and a time of its own.
        const std::string sent = signed_api_address(url);
        const bool signed_in = sent != url;
        try {
          body = http_get_text(sent, policy, stop);
        } catch (const TransferStopped&) {
          throw StoppedWaiting{};
        } catch (const HttpError& e) {
          rethrow_request_failure(e, sent, shown, signed_in);
        }
        if (signed_in && is_fail_answer(body, kInvalidAuthToken)) throw SignInRejected();
        if (const auto busy = service_busy_message(body))
          throw HttpError(shown + ": " + *busy, TransferFault::service_busy, *busy);
        return body;
      });
    } catch (const HttpError& e) {
      if (e.fault() == TransferFault::service_busy) return body;
      throw e.retold(redact(e.what()));
    }
  } catch (const StoppedWaiting&) {
    // Stop ended a wait: the loop's next check ends the search.
  } catch (const SignInRejected&) {
    throw;  // the whole run ends
  } catch (...) {
    if (failure) *failure = std::current_exception();
    QB_ERROR_MES(gui);
  }
  return "";
}

namespace {

// Temporaries a killed run left in the folder would stay for ever; one it
// had already linked into place may still owe the store its digest.
void tidy_folder(const std::string& folder, Gui& gui) {
  remove_stale_temporaries(folder, gui,
                           [](const std::string& path) { remember_placed_digest(path); });
}

// Each entry of a leniently read page that holds a replaced character is
// reported once, by its id: the others go on as any photo does.
void report_mended(const json& photos, Gui& gui) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (const json& i : photos) {
    if (i.dump().find(kReplacement) == std::string::npos) continue;
    const auto id = i.is_object() ? i.find("id") : i.end();
    std::string shown = "?";
    if (id != i.end() && (id->is_string() || id->is_number())) shown = member_text(*id, "id");
    gui.error_line(tr("写真{1}:UTF-8 として読めない文字を U+FFFD に置き換えました。", shown));
  }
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
  void window(long long n) { p_.window = n; }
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

void wait_func(Gui& gui, Clock::time_point page_began) {
  pacing().page_pause(page_began, gui, run_stop_token());
}

void end_stopped(Gui& gui) {
  if (settings().mes_clear == 1) gui.mes("", 2);
}

namespace {

// One run of the page loop: the values kept for the length of a search and
// the walk over its pages, or over its upload-date windows when it holds
// more results than one query reaches.
class PageWalk {
 public:
  PageWalk(const PhotoSource& source, std::string fol_st, bool named_later, SourceSync& sync,
           FaultCountingGui& gui)
      : stop_(run_stop_token()),
        source_(source),
        fol_st_(std::move(fol_st)),
        named_later_(named_later),
        sync_(sync),
        gui_(gui),
        progress_(gui, source.name) {}

  void run();

 private:
  PageSeen page(long long number, const std::function<std::string()>& request, bool whole_query);
  void pace();
  void stopped_end();
  Walked walk();
  Walked walk_windows(const PageSeen& first);
  UploadWindows windows();

  bool stopped() const { return stop_.stop_requested(); }

  const std::stop_token stop_;  // the run's, for the stop checks and the page pauses
  const PhotoSource& source_;
  std::string fol_st_;
  const bool named_later_;
  SourceSync& sync_;
  FaultCountingGui& gui_;
  const Settings& s_ = settings();
  SearchProgress progress_;
  long long windows_asked_ = 0;  // upload-date windows asked for so far
  BusyHosts busy_hosts_;         // image hosts that answered 429, for every page

  long long count_ = 0;
  std::optional<std::string> img_url_;
  bool first_page_ = true;
  std::optional<Clock::time_point> last_began_;
  // Every photo id listed so far: a photo is handled once however many pages
  // or windows list it, and past the service's cap pages list nothing new.
  std::unordered_set<std::string> seen_;
};

void PageWalk::stopped_end() {
  progress_.end(Progress::Phase::stopped);
  end_stopped(gui_);
}

void PageWalk::pace() { pacing().before_page(last_began_, gui_, stop_); }

PageSeen PageWalk::page(long long number, const std::function<std::string()>& request,
                        bool whole_query) {
  PageSeen seen;
  const CallKind kind = last_began_ ? CallKind::next_page : CallKind::first_page;
  pace();
  last_began_ = pacing().now();
  gui_.mes(std::to_string(number), 3);
  progress_.page(number);
  gui_.mes(tr("{1}ページ目", number), 1);
  const auto tell_activity = [&] {
    Activity a;
    a.text = tr("{1}ページ目を取得しています…", number);
    if (!first_page_ || !named_later_) {
      std::filesystem::path folder =
          std::filesystem::path(search_folder(fol_st_)).lexically_normal();
      if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
      a.folder = folder.string();
    }
    gui_.activity(a);
  };
  tell_activity();

  const std::string url = request();
  gui_.mes(tr("{1}を取得します。", redact(url)), 1);

  // A wait for the budgets moves the page's start on to when it was sent.
  std::exception_ptr failure;
  const std::string body = fetch_answer(url, gui_, kind, &*last_began_, &failure);
  seen.stopped = stopped();
  if (seen.stopped) return seen;
  // The transfer's error, reported, is the page's last error: an answer
  // that never came has nothing to read, and no error of reading it follows.
  if (failure) tell_failure(failure, gui_);

  json answer;
  bool mended = false;
  // A stat:fail answer fails every read of it alike: it is told once.
  std::string reported;
  if (!failure) {
    try {
      PageAnswer read = parse_page_answer(body, source_.answer_key);
      answer = std::move(read.doc);
      mended = read.mended;
      if (source_.complete) source_.complete(answer, gui_);
      seen.total = answer_total(answer, source_.answer_key);
    } catch (...) {
      reported = exception_message(std::current_exception());
      QB_ERROR_MES(gui_);
    }
  }
  if (is_fail_answer(body, kInvalidApiKey)) {
    RequestOutcome o;
    o.kind = RequestOutcome::Kind::key_refused;
    gui_.outcome(o);
  }
  seen.stopped = stopped();
  if (seen.stopped) return seen;

  if (first_page_ && named_later_) {
    try {
      fol_st_ = source_.folder_name(answer);
    } catch (...) {
      QB_ERROR_MES(gui_);
    }
    make_sub_folder(fol_st_, gui_);
    tidy_folder(search_folder(fol_st_), gui_);
    first_page_ = false;
    tell_activity();  // the folder is known now
  }
  first_page_ = false;

  gui_.mes(tr("画像総数{1}", seen.total), 1);
  // A window's total is a part of the search's.
  if (whole_query) progress_.total(seen.total);

  const json* photos = nullptr;
  try {
    photos = &answer_photos(answer, source_.answer_key);
    for (std::size_t k = 0; k < photos->size() && !stopped(); ++k) ++seen.listed;
  } catch (...) {
    if (!failure && (reported.empty() || exception_message(std::current_exception()) != reported))
      QB_ERROR_MES(gui_);
    photos = nullptr;  // ends the search as an empty page does
  }

  gui_.mes(tr("取得済み画像数{1}", count_), 1);
  gui_.mes(tr("取得画像数{1}", seen.listed), 1);

  if (photos) {
    seen.readable = true;
    if (mended) report_mended(*photos, gui_);
    for (const json& i : *photos)
      if (const auto d = upload_date(i)) seen.dates.push_back(*d);
    const std::vector<const json*> fresh = unseen_photos(*photos, seen_);
    seen.fresh = static_cast<long long>(fresh.size());
    PageValues values;
    PagePlan plan;
    plan.digests = sync_.records() || sidecars_list_digests();
    if (sync_.records()) {
      plan.catalogued = [this](const std::string& path) { return sync_.knows(path); };
      plan.kept_copy = [this](const std::string& path) { return sync_.kept_copy(path); };
    }
    plan.stop = stop_;
    for (const json* i : fresh)
      if (!source_.keep || source_.keep(*i)) plan_photo(*i, values, img_url_, fol_st_, plan);
    if (!source_.links_into_album.empty())
      for (FileToSave& f : plan.files) f.album = source_.links_into_album;
    run_plan(
        plan, count_, [&] { progress_.count(count_); }, source_, busy_hosts_, gui_);
  }
  seen.stopped = stopped();
  return seen;
}

void PageWalk::run() {
  Walked walked = walk();
  if (walked == Walked::on && source_.finish) {
    source_.finish(sync_.since(), gui_);
    if (stopped()) walked = Walked::stopped;
  }
  if (walked == Walked::on && gui_.faults() == 0) sync_.complete(gui_);
  if (walked == Walked::stopped) stopped_end();
}

Walked PageWalk::walk() {
  if (!sync_.damaged_windows().empty()) {
    if (const Walked w = windows().walk_each(sync_.damaged_windows()); w != Walked::on) return w;
  }
  // A re-run asks only for what was uploaded since its source's last run.
  const auto since = sync_.since();
  const auto request = [&](long long number) {
    if (!since) return source_.request(number);
    const long long now = static_cast<long long>(std::time(nullptr));
    return source_.window_request(number, UploadWindow{*since, std::max(*since, now)});
  };
  long long number = s_.start_page != 1 ? s_.start_page - 1 : 0;
  for (bool first = true;; first = false) {
    ++number;
    const PageSeen p = page(
        number, [&] { return request(number); }, true);
    if (p.stopped) return Walked::stopped;

    if (p.listed == 0) return p.readable ? Walked::on : Walked::ended;
    if (first && source_.window_request && s_.start_page == 1 && s_.end_page == 0 &&
        p.total > kResultCap)
      return walk_windows(p);
    if (p.fresh == 0) {
      gui_.mes(tr(kRepeatEnd), 1);
      return Walked::on;
    }
    if (p.total <= count_) return Walked::on;
    if (p.listed < kShortPage) return Walked::on;
    if (s_.end_page != 0 && s_.end_page <= number) return Walked::on;
  }
}

UploadWindows PageWalk::windows() {
  const UploadOrder order = source_.upload_order ? source_.upload_order() : UploadOrder::unsorted;
  return UploadWindows(
      order,
      [this](long long number, const UploadWindow& window) {
        // Each window's first page begins a new one: the row shows which
        // window its page is of.
        if (number == 1) progress_.window(++windows_asked_);
        return page(
            number, [this, &window, number] { return source_.window_request(number, window); },
            false);
      },
      gui_, sync_.ledger(gui_));
}

Walked PageWalk::walk_windows(const PageSeen& first) { return windows().walk(first); }

}  // namespace

void photo_page_loop(const PhotoSource& source, std::string fol_st, Gui& gui) {
  // A list named by its first answer gets its folder then.
  const bool named_later = source.folder_name && settings().make_folder == 1;
  // Without a sub-folder the files go into the download folder itself.
  if (!named_later && fol_st.empty()) make_sub_folder(fol_st, gui);
  if (!named_later) tidy_folder(search_folder(fol_st), gui);
  const PhotoSource hooked = with_social(with_sidecars(source));
  // Every file kept is recorded in the catalogue before the source's own
  // step hears of it.
  FaultCountingGui counted(gui);
  SourceSync sync(hooked, counted);
  PhotoSource synced = hooked;
  synced.photo_saved = [&sync, &hooked](const json& photo, const std::vector<SavedFile>& files,
                                        Gui& g) {
    sync.photo_saved(photo, files, g);
    if (hooked.photo_saved) hooked.photo_saved(photo, files, g);
  };
  with_social_pass(gui,
                   [&] { PageWalk(synced, std::move(fol_st), named_later, sync, counted).run(); });
}

void flicker_main_loop(const std::string& text_st, const std::string& fol_text, Gui& gui) {
  search_main_loop(text_st, fol_text, std::nullopt, gui);
}

namespace {

void one_search(const std::string& text_st, const std::string& fol_text,
                std::optional<Mode> fixed_mode, Gui& gui) {
  if (!running()) return;
  const Settings& s = settings();
  const auto mode_now = [&] { return fixed_mode ? *fixed_mode : gui.mode(); };

  // Without a key the service answers nothing but its refusal.
  if (s.api_st.empty()) {
    gui.mes(tr("setting.ini の api に API キーを入れてください。"), 1);
    RequestOutcome o;
    o.kind = RequestOutcome::Kind::no_key;
    gui.outcome(o);
    return;
  }
  // The signed-in account's own photos are a backup of their own.
  if (mode_now() == Mode::user && account_main_loop(text_st, gui)) return;
  PlacePosition position;
  if (mode_now() == Mode::place) {
    if (s.yahoo_api_key.empty()) {
      gui.mes(tr("setting.ini の yahoo_api_key にアプリケーションIDを入れてください。"), 1);
      return;
    }
    position = place_lookup(text_st, gui);
  }

  std::string fol_st;
  if (s.make_folder == 1) {
    // A search of nothing but dots would name a folder outside the
    // download folder; it saves into the download folder itself.
    fol_st = safe_folder_name(fol_text, "");
    make_sub_folder(fol_st, gui);
  }

  // One set of parts for every request of the search: a place request fixes
  // the sort of the later ones.
  FilterParts parts = filter_parts(s);
  PhotoSource source;
  source.name = fol_text;
  source.request = [&](long long page) {
    return search_request(text_st, mode_now(), parts, position.lat_st, position.lng_st, page);
  };
  source.window_request = [&](long long page, const UploadWindow& window) {
    return search_request(text_st, mode_now(), parts, position.lat_st, position.lng_st, page,
                          window);
  };
  source.upload_order = [&] { return upload_order(parts); };
  static constexpr const char* kModeNames[] = {"user", "search", "tag", "place"};
  source.catalog_key = SourceKey{kModeNames[static_cast<int>(mode_now())],
                                 text_st,
                                 parts.media,
                                 parts.license,
                                 parts.style,
                                 parts.color,
                                 parts.orientation,
                                 s.start_page,
                                 s.end_page};
  photo_page_loop(source, fol_st, gui);
}

}  // namespace

void search_main_loop(const std::string& text_st, const std::string& fol_text,
                      std::optional<Mode> fixed_mode, Gui& gui) {
  // An account's lists are one request: one pass after them all.
  with_social_pass(gui, [&] { one_search(text_st, fol_text, fixed_mode, gui); });
}

}  // namespace quillaby
