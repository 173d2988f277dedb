#include "download/ahead.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/url.h"

namespace quillaby {

namespace {

// What the file's skip step will find, as far as can be told now (an
// image of garbage size it may yet remove is fetched in its turn): the
// file, or the one the duplicate store kept for it.
bool on_disk(const FileToSave& f) {
  return (f.kind == FileToSave::Kind::video ? !saved_video_path(f).empty()
                                            : saved_at(f.hozon_path)) ||
         has_kept_copy(f);
}

// Holds back what an asking ahead logs, to be told in the file's turn; the
// mode, the progress gauge and the run's events go through at once.
class HeldLog final : public ForwardingGui {
 public:
  HeldLog(Gui& to, std::vector<std::variant<std::pair<std::string, int>, ErrorReport>>& held)
      : ForwardingGui(to), held_(held) {}
  void mes(const std::string& text, int select) override {
    held_.emplace_back(std::pair{text, select});
  }
  void report(const ErrorReport& report) noexcept override {
    try {
      held_.emplace_back(report);
    } catch (...) {
      inner().report(report);  // out of memory: told out of place rather than lost
    }
  }

 private:
  std::vector<std::variant<std::pair<std::string, int>, ErrorReport>>& held_;
};

}  // namespace

SaveAhead::SaveAhead(const std::vector<FileToSave>& files, std::size_t connections,
                     NetPolicy policy, std::stop_token stop, AddressFreshness freshness,
                     BusyHosts* busy)
    : files_(files),
      connections_(connections < 1 ? 1 : connections),
      transfers_(thread_transfers()),
      policy_(std::move(policy)),
      stop_(std::move(stop)),
      ids_(files.size()),
      freshness_(std::move(freshness)),
      lookups_(files.size()),
      busy_(busy ? *busy : own_busy_),
      hosts_(files.size()) {}

SaveAhead::~SaveAhead() {
  for (auto& id : ids_)
    if (id) transfers_.abandon(*id);
}

SaveAhead::Lookup SaveAhead::look_up(const FileToSave& f, Gui& gui) const {
  Lookup l;
  HeldLog held(gui, l.logged);
  try {
    l.url = f.resolve(held);
  } catch (...) {
    // down_main reports it in the file's turn and fetches the address the
    // file was made with, as when it asks there itself.
    l.failure = std::current_exception();
    l.url = f.url;
  }
  l.at = freshness_.now();
  return l;
}

bool SaveAhead::stale(const Lookup& l) const {
  return freshness_.now() - l.at > freshness_.max_age;
}

const SaveAhead::Lookup& SaveAhead::fresh_lookup(std::size_t k, Gui& gui) {
  // An answer gone stale is dropped whole, lines and all: the log reads as
  // if the address had been asked for once, just before the transfer.
  if (!lookups_[k] || stale(*lookups_[k])) lookups_[k] = look_up(files_[k], gui);
  return *lookups_[k];
}

void BusyHosts::note(Transfers& transfers, std::size_t slowed, Gui& gui) {
  const auto answers = transfers.busy_answers();
  if (answers.empty()) return;
  const auto now = slowdown_.now();
  for (const auto& host : answers) {
    Host& h = hosts_[host];
    h.until = now + slowdown_.hold;
    if (h.told && now - *h.told < slowdown_.hold) continue;
    h.told = now;
    gui.mes(tr("{1}が混み合っているため、1分間 同時取得を{2}本に減らします。", host,
               std::to_string(slowed)),
            1);
  }
}

bool BusyHosts::slowed(const std::string& host) const {
  const auto it = hosts_.find(host);
  return it != hosts_.end() && slowdown_.now() < it->second.until;
}

void SaveAhead::note_busy(Gui& gui) {
  // One connection is already the least: the 429 only delays its own file.
  if (connections_ < 2)
    transfers_.busy_answers();
  else
    busy_.note(transfers_, slowed_connections(), gui);
}

bool SaveAhead::host_full(const std::string& host) const {
  if (!busy_.slowed(host)) return false;
  std::size_t to_host = 0;
  for (std::size_t k = saved_; k < looked_; ++k)
    if (ids_[k] && hosts_[k] == host) ++to_host;
  return to_host >= slowed_connections();
}

void SaveAhead::fetch_ahead(Gui& gui) {
  note_busy(gui);
  if (stop_.stop_requested()) return;
  for (; looked_ < files_.size(); ++looked_) {
    // An asking ahead may take a while, and Stop may come meanwhile.
    if (stop_.stop_requested()) break;
    const FileToSave& f = files_[looked_];
    if (claimed_.count(f.hozon_path)) break;
    // With every connection busy, the next file waits for a free one,
    // whether or not it is on disk: the disk is asked when it has one.
    const bool builtin = fetched_by_builtin_route(f);
    if (builtin && started_ >= connections_) break;
    if (builtin && !on_disk(f)) {
      std::string url = f.url;
      if (f.resolve) url = fresh_lookup(looked_, gui).url;
      // Empty: Stop came while the address was asked for; nothing is fetched.
      if (!url.empty()) {
        const auto parts = address_parts(url);
        std::string host = parts ? parts->host : std::string();
        if (host_full(host)) break;
        hosts_[looked_] = std::move(host);
        try {
          ids_[looked_] = transfers_.start(url, f.hozon_path, body_policy(policy_, f.kind), stop_,
                                           body_digest_wanted(f));
        } catch (...) {
          // Tried again when its turn comes, and reported there, in order.
          break;
        }
        ++started_;
      }
    }
    ++claimed_[f.hozon_path];
  }
  look_up_ahead(gui);
  transfers_.progress();
}

void SaveAhead::look_up_ahead(Gui& gui) {
  // Each asking is an API call that may wait for the pacing clock; the
  // transfers under way are driven between them. Their bodies keep arriving
  // into the sockets meanwhile, and nothing waits on them until a take().
  for (std::size_t k = looked_; k < files_.size() && k < looked_ + connections_; ++k) {
    if (stop_.stop_requested()) return;
    const FileToSave& f = files_[k];
    // An earlier unsaved file may yet create or remove what its skip
    // decision looks at, as for its transfer.
    if (claimed_.count(f.hozon_path)) return;
    if (!f.resolve || lookups_[k] || !fetched_by_builtin_route(f) || on_disk(f)) continue;
    lookups_[k] = look_up(f, gui);
    transfers_.progress();
  }
}

std::string SaveAhead::resolve_in_turn(std::size_t k, Gui& gui) {
  std::optional<Lookup> held = std::move(lookups_[k]);
  lookups_[k].reset();
  // A transfer already started was started with a fresh address.
  if (!held || (!ids_[k] && stale(*held))) return files_[k].resolve(gui);
  for (auto& logged : held->logged) {
    if (auto* line = std::get_if<std::pair<std::string, int>>(&logged))
      gui.mes(line->first, line->second);
    else
      gui.report(std::get<ErrorReport>(logged));
  }
  if (held->failure) std::rethrow_exception(held->failure);
  return held->url;
}

SaveResult SaveAhead::save(std::size_t k, Gui& gui) {
  if (k != saved_ || k >= files_.size())
    throw std::logic_error("SaveAhead: files saved out of order");
  const FileToSave& f = files_[k];
  if (looked_ == k) {
    // Never passed (it waited for an earlier file with its path, or for a
    // free slot): it is fetched now, if at all.
    ++claimed_[f.hozon_path];
    ++looked_;
  }

  const auto take_started = [&]() -> std::optional<Transfers::Id> {
    auto id = ids_[k];
    if (id) {
      ids_[k].reset();
      --started_;
    }
    return id;
  };
  // Retry lines are logged as a one-at-a-time fetch logs them.
  const Transfers::RetryLog log = [&](const std::string& line) { gui.mes(line, 1); };
  const auto fetch = [&](const FileToSave& file) {
    if (const auto id = take_started()) return transfers_.take(*id, log);
    return transfers_.take(
        transfers_.start(file.url, file.hozon_path, body_policy(policy_, file.kind), stop_,
                         body_digest_wanted(file)),
        log);
  };
  SaveResult result;
  if (f.resolve) {
    // What was asked ahead is told here, where asking in its turn would
    // have told it.
    FileToSave in_turn = f;
    in_turn.resolve = [this, k](Gui& to) { return resolve_in_turn(k, to); };
    result = down_main(in_turn, gui, fetch);
  } else {
    result = down_main(f, gui, fetch);
  }
  // Started, but the file was found on disk after all: nothing takes it.
  if (const auto id = take_started()) transfers_.abandon(*id);
  lookups_[k].reset();
  note_busy(gui);

  if (--claimed_[f.hozon_path] == 0) claimed_.erase(f.hozon_path);
  ++saved_;
  return result;
}

}  // namespace quillaby
