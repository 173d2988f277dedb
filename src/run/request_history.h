#pragma once
// The requests of past runs, kept for the window's next start: the last
// finished ones, and every one that did not finish (queued, running, or
// stopped), so that they can be offered again. Fed with the run's request
// events; kept as a JSON file in the user's configuration folder, replaced
// whole at each save.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "core/run_events.h"

namespace quillaby {

class Gui;

// One request as the history keeps it.
struct PastRequest {
  RequestId id = 0;  // this process's number for it (a loaded one gets a new one)
  std::string text;  // as typed, pasted or dropped: what running it again takes
  Mode mode = Mode::search;
  RequestKind kind = RequestKind::search;
  std::string name;
  std::string folder;
  RequestCounts counts;
  RequestOutcome::Kind outcome = RequestOutcome::Kind::finished;  // when finished
  bool finished = false;  // false: queued, running or stopped when last seen

  bool operator==(const PastRequest&) const = default;
};

// $XDG_CONFIG_HOME/quillaby/requests.json ($HOME/.config when it is unset).
std::string request_history_path();

class RequestHistory {
 public:
  // Finished requests kept; older ones are dropped. Unfinished ones are all kept.
  static constexpr std::size_t kFinishedKept = 50;

  // Takes in one request event: queued or started, the request is
  // unfinished; done, it is finished unless Stop ended it. Any thread.
  void note(const RequestEvent& e);
  // A queued request taken out of the queue is no longer offered.
  void forget(RequestId id);
  // Every request kept, in the order each was first noted.
  std::vector<PastRequest> entries() const;
  std::vector<PastRequest> unfinished() const;

  std::string to_json() const;
  // Throws ParseError for a text that is not a history.
  static RequestHistory from_json(const std::string& text);

  // Replaces the file at `path` (its folder made when missing) with this
  // history; throws FileError.
  void save(const std::string& path) const;
  // The history at `path`: empty when there is none, and when it cannot be
  // read (reported through gui).
  static RequestHistory load(const std::string& path, Gui& gui);

  RequestHistory() = default;
  RequestHistory(const RequestHistory& o) : entries_(o.entries()) {}
  RequestHistory& operator=(const RequestHistory& o);

 private:
  void trim_locked();

  mutable std::mutex lock_;
  std::vector<PastRequest> entries_;
};

}  // namespace quillaby
