#include "search/upload_windows.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "core/settings.h"
#include "core/stop.h"
#include "core/text.h"

namespace quillaby {

namespace {

using nlohmann::json;

// A window is cut to hold about this many results: room under the cap for
// results spread unevenly, and just under a whole number of 500-result pages
// so that its last page is nearly full.
constexpr double kWindowAim = 2900;
long long seconds_in(const UploadWindow& w) { return w.max - w.min + 1; }

}  // namespace

std::optional<long long> upload_date(const json& photo) {
  return unix_seconds(photo, "dateupload");
}

std::optional<long long> unix_seconds(const json& photo, const char* name) {
  if (!photo.is_object()) return std::nullopt;
  const auto d = photo.find(name);
  if (d == photo.end()) return std::nullopt;
  if (d->is_number_integer()) return d->get<long long>();
  if (!d->is_string()) return std::nullopt;
  return parse_digits(d->get_ref<const std::string&>());
}

Walked UploadWindows::walk(const PageSeen& first) {
  gui_.mes(tr("検索結果が4000件を超えるので、投稿日で区切って取得します。"), 1);
  const long long now = static_cast<long long>(std::time(nullptr));
  UploadWindow all{ledger_.since, std::max(ledger_.since, now)};
  for (const long long d : first.dates) {
    all.min = std::min(all.min, d);
    all.max = std::max(all.max, d);
  }
  const Remainder rest = after_first_page(all, first);
  return walk_range(rest.range, rest.total, rest.density);
}

Walked UploadWindows::walk_each(const std::vector<UploadWindow>& windows) {
  for (const UploadWindow& window : windows) {
    if (run_stopped()) return Walked::stopped;
    long long found = 0;
    if (const Walked w = walk_window(window, found); w != Walked::on) return w;
  }
  return Walked::on;
}

const DoneWindow* UploadWindows::done_at(long long second) const {
  for (const DoneWindow& d : ledger_.done)
    if (d.range.min <= second && second <= d.range.max) return &d;
  return nullptr;
}

// What is left of `range` after its first page. Sorted by upload date, the
// page holds every result of the range beyond its farthest date, so only the
// rest up to that date is left, and the page's dates tell the density there.
// Otherwise all of it is left, its results taken as spread evenly.
UploadWindows::Remainder UploadWindows::after_first_page(const UploadWindow& range,
                                                         const PageSeen& first_page) const {
  Remainder left{range, first_page.total,
                 static_cast<double>(first_page.total) / static_cast<double>(seconds_in(range))};
  if (order_ == UploadOrder::unsorted || first_page.dates.empty()) return left;
  const bool newest_first = order_ == UploadOrder::newest_first;
  const auto [oldest, newest] =
      std::minmax_element(first_page.dates.begin(), first_page.dates.end());
  const long long edge = std::clamp(newest_first ? *oldest : *newest, range.min, range.max);
  const long long beyond =
      std::count_if(first_page.dates.begin(), first_page.dates.end(),
                    [&](long long d) { return newest_first ? d > edge : d < edge; });
  if (newest_first) {
    left.range.max = edge;
  } else {
    left.range.min = edge;
  }
  left.total = std::max(0LL, first_page.total - beyond);
  const long long reach = newest_first ? range.max - edge + 1 : edge - range.min + 1;
  left.density = static_cast<double>(first_page.listed) / static_cast<double>(reach);
  return left;
}

// Walks the windows of `rest`, whose results number `total`, cutting each to
// hold about kWindowAim at the density last seen.
Walked UploadWindows::walk_range(UploadWindow rest, long long total, double density) {
  const bool newest_first = order_ != UploadOrder::oldest_first;
  long long remaining = total;
  while (rest.min <= rest.max) {
    if (run_stopped()) return Walked::stopped;
    // What an earlier walk completed is not asked for again.
    if (const DoneWindow* d = done_at(newest_first ? rest.max : rest.min)) {
      remaining = std::max(0LL, remaining - d->found);
      if (newest_first) {
        rest.max = d->range.min - 1;
      } else {
        rest.min = d->range.max + 1;
      }
      continue;
    }
    long long span = seconds_in(rest);
    if (remaining > kResultCap) {
      // More than one query reaches: at most half of what is left, so that
      // splitting ends even where the density misleads.
      span = (span + 1) / 2;
      const double aimed = density > 0 ? kWindowAim / density : static_cast<double>(span);
      if (aimed < static_cast<double>(span)) span = std::max(1LL, std::llround(aimed));
    }
    UploadWindow window = newest_first ? UploadWindow{rest.max - span + 1, rest.max}
                                       : UploadWindow{rest.min, rest.min + span - 1};
    // ... nor is it walked into.
    for (const DoneWindow& d : ledger_.done) {
      if (newest_first && d.range.max < rest.max && d.range.max >= window.min)
        window.min = d.range.max + 1;
      if (!newest_first && d.range.min > rest.min && d.range.min <= window.max)
        window.max = d.range.min - 1;
    }
    long long found = 0;
    if (const Walked w = walk_window(window, found); w != Walked::on) return w;
    remaining -= found;
    if (newest_first) {
      rest.max = window.min - 1;
    } else {
      rest.min = window.max + 1;
    }
    if (found > 0) {
      density = static_cast<double>(found) / static_cast<double>(seconds_in(window));
    } else if (remaining > 0 && rest.min <= rest.max) {
      density = static_cast<double>(remaining) / static_cast<double>(seconds_in(rest));
    }
  }
  return Walked::on;
}

// Walks one window: its first page tells its total, and a window over the
// cap is split (its first page's photos are kept, not asked for again). A
// window of one second cannot be split: its pages are walked as a plain
// search's are, and a page that only repeats ends the whole search.
Walked UploadWindows::walk_window(const UploadWindow& window, long long& total) {
  const long long faults_before = ledger_.faults ? ledger_.faults() : 0;
  PageSeen p = page_(1, window);
  if (p.stopped) return Walked::stopped;
  if (!p.readable) return Walked::ended;
  total = p.total;
  if (p.total > kResultCap && seconds_in(window) > 1) {
    const Remainder rest = after_first_page(window, p);
    return walk_range(rest.range, rest.total, rest.density);
  }

  const bool capped = p.total > kResultCap;
  long long listed = p.listed;
  const auto complete = [&] {
    if (ledger_.completed && (!ledger_.faults || ledger_.faults() == faults_before))
      ledger_.completed({window, total});
    return Walked::on;
  };
  for (long long number = 1;;) {
    if (p.listed == 0) return complete();
    if (capped && number > 1 && p.fresh == 0) {
      gui_.mes(tr(kRepeatEnd), 1);
      return Walked::ended;
    }
    if (p.total <= listed || p.listed < kShortPage) return complete();
    ++number;
    p = page_(number, window);
    if (p.stopped) return Walked::stopped;
    if (!p.readable) return Walked::ended;
    listed += p.listed;
  }
}

}  // namespace quillaby
