#pragma once
// What a run tells a front end besides its log lines: typed events a window
// can count and show (a list of requests, a rate, a status row) without
// reading the text of a line. Plain data; Gui (core/gui.h) carries them.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/site_address.h"

namespace quillaby {

enum class Mode { user = 0, search = 1, tag = 2, place = 3 };

// What a request asks for, as a list of requests would name its kind.
enum class RequestKind {
  user,        // a user's photos (the mode, or a profile address)
  search,      // a text search
  tag,         // a tag search (the mode, or a tag page)
  place,       // photos taken near a place
  album,       // an album
  favourites,  // a user's favourites
  gallery,     // a gallery
  group,       // a group's pool
  photo,       // one photo
  account,     // the signed-in account's backup
};

// The kind a request made in `mode` has: the address's own, when the text
// is one of the site's addresses; the mode's otherwise.
RequestKind request_kind(Mode mode, const SiteAddress& address);
// The kind's name for code and files ("user", "search", ..., "account").
const char* request_kind_name(RequestKind kind);

// A request's number within the program's life; 0 stands for none.
using RequestId = std::uint64_t;

// What became of a request's files so far.
struct RequestCounts {
  long long saved = 0;    // fetched and kept
  long long present = 0;  // already there, not fetched again
  long long refused = 0;  // a body refused for what it is (garbage, an error page)
  long long failed = 0;   // not fetched: an error
  long long bytes = 0;    // bytes of the files saved

  RequestCounts& operator+=(const RequestCounts& o) {
    saved += o.saved;
    present += o.present;
    refused += o.refused;
    failed += o.failed;
    bytes += o.bytes;
    return *this;
  }
  bool operator==(const RequestCounts&) const = default;
};

// "1.5 MB": a size in bytes for people, decimal units, one decimal below 10.
std::string byte_size_text(long long bytes);
// The one-line account of what a run's requests saved, in the user's
// language: "398 saved, 2 failed, 6 already there, 0 refused · 12 MB in 35 s".
std::string counts_summary(const RequestCounts& counts, std::chrono::duration<double> elapsed);

// How a request ended.
struct RequestOutcome {
  enum class Kind {
    finished,         // it ran to its end
    stopped,          // Stop ended it: at `at` of `of` photos
    no_results,       // the service listed nothing for it
    key_refused,      // the service refused the API key
    no_key,           // no API key is set
    unreachable,      // the service could not be reached: `detail` is the connection error
    hourly_limit,     // the hour's budget ran out: it goes on at `until`
    sign_in_invalid,  // the service no longer accepts the sign-in
    error,            // another error ended it: `detail` says which
  };
  Kind kind = Kind::finished;
  long long at = 0;  // stopped: photos handled
  long long of = 0;  // stopped: photos the request has (0: not known)
  std::string detail;
  std::chrono::system_clock::time_point until{};  // hourly_limit

  bool operator==(const RequestOutcome&) const = default;
};

// A request entered the queue, began, or ended.
struct RequestEvent {
  enum class Phase { queued, started, done };
  Phase phase = Phase::queued;
  RequestId id = 0;
  RequestKind kind = RequestKind::search;
  Mode mode = Mode::search;  // the mode the request was made with
  std::string text;          // the request as typed, pasted or dropped
  std::string name;          // its readable name ("dog", an album's title once known)
  std::string folder;        // where its files go ("" until known)
  RequestCounts counts;      // started: zeros; done: the whole request's
  RequestOutcome outcome;    // done only

  bool operator==(const RequestEvent&) const = default;
};

// One file's turn ended.
struct FileEvent {
  enum class Kind { saved, present, refused, failed };
  Kind kind = Kind::saved;
  RequestId request = 0;  // the request it belongs to (0: none known)
  long long bytes = 0;    // saved: its size; otherwise 0
  std::string path;       // where it is, or would have been, saved
  std::string title;      // the photo's title
  bool video = false;     // a video's file; an image's otherwise

  bool operator==(const FileEvent&) const = default;
};

// The run waits before its next step.
struct WaitEvent {
  enum class Reason {
    page_pause,    // between the pages of one listing
    retry,         // before another attempt of a failed transfer
    hourly_limit,  // for the hour's budget of the API
    minute_limit,  // for the minute's budget of the API
  };
  Reason reason = Reason::page_pause;
  std::chrono::system_clock::time_point until{};  // when the wait ends
  std::chrono::milliseconds length{0};            // how long it lasts from its start

  bool operator==(const WaitEvent&) const = default;
};

// A wait of `length` from now, for `reason`.
WaitEvent wait_from_now(WaitEvent::Reason reason, std::chrono::duration<double> length);

// What the run is doing now, in the user's language ("Listing page 3…",
// "Album 2 of 4: Big Trip"), for the running request's row.
struct Activity {
  RequestId request = 0;
  std::string text;
  // What the run learnt of its request meanwhile, when not empty: its
  // readable name (an album's title from its first answer) and the folder
  // its files go to.
  std::string name;
  std::string folder;

  bool operator==(const Activity&) const = default;
};

// The API's budget: requests sent in the rolling hour, of how many it allows.
struct Budget {
  long long used = 0;
  long long limit = 0;

  bool operator==(const Budget&) const = default;
};

}  // namespace quillaby
