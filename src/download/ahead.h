#pragma once
// Saving a page's files in photo order while the bodies of the next ones
// already arrive, several at a time. Everything the user sees (log lines,
// files, garbage removals, duplicate checks, post-processing) happens as in a
// run that fetches one file after the other; only the waiting overlaps.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/gui.h"
#include "download/save.h"
#include "net/policy.h"
#include "net/transfers.h"

namespace quillaby {

// How long a video's address asked for ahead stays good enough to start its
// transfer with: the service's signed addresses expire within minutes.
// Tests give their own clock.
struct AddressFreshness {
  using Clock = std::chrono::steady_clock;
  Clock::duration max_age = std::chrono::seconds(60);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// How long an image host that answered 429 (too many requests) gets only
// half the connections, and the clock that tells. Tests give their own clock.
struct BusyHostSlowdown {
  using Clock = std::chrono::steady_clock;
  Clock::duration hold = std::chrono::seconds(60);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Image hosts that answered 429, each slowed until a while after its last
// such answer. A search keeps one across its pages, so that neither the
// slowing nor the line that tells it starts afresh with each page.
class BusyHosts {
 public:
  explicit BusyHosts(BusyHostSlowdown slowdown = {}) : slowdown_(std::move(slowdown)) {}

  // Takes the 429 answers `transfers` has had; a host's slowing, down to
  // `slowed` connections, is logged through gui when it begins, and again
  // when a 429 renews it at least `hold` after the last line.
  void note(Transfers& transfers, std::size_t slowed, Gui& gui);
  // Whether `host` is slowed now.
  bool slowed(const std::string& host) const;

 private:
  struct Host {
    BusyHostSlowdown::Clock::time_point until;
    std::optional<BusyHostSlowdown::Clock::time_point> told;
  };
  const BusyHostSlowdown slowdown_;
  std::unordered_map<std::string, Host> hosts_;
};

class SaveAhead {
 public:
  // `files`: the page's files in photo order, kept by reference. At most
  // `connections` of them are fetched ahead and not yet saved; with 1, a
  // file's transfer starts only when its turn has come. The transfers run
  // under `policy`; `stop` ends their retry waits, the fetching ahead and
  // the asking ahead.
  //
  // A host that answers one of them with 429 gets at most half the
  // connections (at least one) until the slowdown's hold after its last such
  // answer; a further 429 meanwhile renews the time and halves no further.
  // Only the transfers to that host wait for it, never an API call. The
  // slowing is logged when it begins, and again when a 429 renews it at
  // least the slowdown's hold after the last line; with one connection nothing
  // slows, and nothing is logged. `busy` holds that state when given (the
  // search's, for all its pages); otherwise the page keeps its own.
  SaveAhead(const std::vector<FileToSave>& files, std::size_t connections, NetPolicy policy,
            std::stop_token stop, AddressFreshness freshness = {}, BusyHosts* busy = nullptr);
  ~SaveAhead();  // transfers not yet saved are abandoned, their temporaries removed
  SaveAhead(const SaveAhead&) = delete;
  SaveAhead& operator=(const SaveAhead&) = delete;

  // While the run goes on, starts the transfers of the files ahead, in order,
  // up to the limit. A file that is already on disk (it will be skipped) or
  // that wget fetches needs none. A file whose path an earlier unsaved file
  // also has waits, and the files after it with it, until that one is saved:
  // it may create or remove what the skip decision looks at.
  //
  // A video's address (FileToSave::resolve) is asked for once the video is
  // among the next `connections` files not yet started, so that its
  // transfer can start the moment a place is free; it is asked again when
  // that comes later than the freshness allows. The asking happens here, on
  // this thread, and what it logs is held back (through a Gui that forwards
  // only `gui`'s mode and progress) until the video's turn in save().
  void fetch_ahead(Gui& gui);

  // A transfer was started that is not saved yet.
  bool fetching() const { return started_ > 0; }

  // Saves file k, the next in order, through down_main. Its built-in fetch
  // takes the transfer started for it, or makes one now.
  SaveResult save(std::size_t k, Gui& gui);

 private:
  const std::vector<FileToSave>& files_;
  std::size_t connections_;
  Transfers& transfers_;
  const NetPolicy policy_;
  const std::stop_token stop_;
  std::vector<std::optional<Transfers::Id>> ids_;
  std::size_t looked_ = 0;  // files fetch_ahead has passed
  std::size_t saved_ = 0;   // files saved
  std::size_t started_ = 0;
  // A video's address asked for ahead, with what the asking logged.
  struct Lookup {
    // A mes() call (text, select), or a report.
    using Logged = std::variant<std::pair<std::string, int>, ErrorReport>;
    std::string url;             // the file's own url when the asking threw
    std::exception_ptr failure;  // what it threw, reported in the file's turn
    std::vector<Logged> logged;
    AddressFreshness::Clock::time_point at;
  };
  Lookup look_up(const FileToSave& f, Gui& gui) const;
  // File k's address, asked for now unless an answer young enough is held.
  const Lookup& fresh_lookup(std::size_t k, Gui& gui);
  // What file k's resolve hands down_main in its turn: the held answer,
  // its lines logged now, or a fresh asking when there is none or it is
  // stale and no transfer was started with it.
  std::string resolve_in_turn(std::size_t k, Gui& gui);
  bool stale(const Lookup& l) const;
  void look_up_ahead(Gui& gui);

  const AddressFreshness freshness_;
  std::vector<std::optional<Lookup>> lookups_;

  BusyHosts own_busy_;
  BusyHosts& busy_;
  std::vector<std::string> hosts_;  // the host of each file's started transfer
  std::size_t slowed_connections() const { return connections_ / 2 < 1 ? 1 : connections_ / 2; }
  // Takes the 429 answers the transfers have had, logging what begins.
  void note_busy(Gui& gui);
  // Whether `host` is slowed and already has its share of transfers.
  bool host_full(const std::string& host) const;
  // Paths of files passed and not yet saved.
  std::unordered_map<std::string, std::size_t> claimed_;
};

}  // namespace quillaby
