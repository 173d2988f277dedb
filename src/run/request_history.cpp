/*
 * Keeps a list of requests by number: note() adds or updates an entry and then trims old finished
 * ones, and save() and load() carry the list to and from JSON. entries() copies the list under the
 * lock; unfinished(), to_json() and assignment work on such a copy, so the lock is not held while
 * they build their result. Numbers are not written to the file; from_json() hands out new ones.
 */
#include "run/request_history.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/gui.h"
#include "run/run_state.h"

namespace quillaby {

namespace {

using nlohmann::json;

// Each name's position is the enum value it stands for: to_json() indexes by the value and
// from_json() casts the position back. The file holds the names, so changing one makes files with
// the old name unreadable.
constexpr const char* kModeNames[] = {"user", "search", "tag", "place"};
constexpr const char* kOutcomeNames[] = {"finished",     "stopped",         "no_results",
                                         "key_refused",  "no_key",          "unreachable",
                                         "hourly_limit", "sign_in_invalid", "error"};
constexpr int kVersion = 1;

// The index of `name` among `names`; ParseError when it is none of them.
template <std::size_t N>
int index_of(const char* const (&names)[N], const std::string& name, const char* what) {
  for (std::size_t k = 0; k < N; ++k)
    if (name == names[k]) return static_cast<int>(k);
  throw ParseError(std::string("request history: unknown ") + what + " " + name);
}

// Tries the values from 0 to account, so a kind numbered above account would not be found.
RequestKind kind_named(const std::string& name) {
  for (int k = 0; k <= static_cast<int>(RequestKind::account); ++k)
    if (name == request_kind_name(static_cast<RequestKind>(k))) return static_cast<RequestKind>(k);
  throw ParseError("request history: unknown kind " + name);
}

}  // namespace

std::string request_history_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string folder;
  // A relative XDG_CONFIG_HOME counts as unset: "conf" falls through to HOME, while "/conf" gives
  // /conf/quillaby/requests.json.
  if (config && *config == '/') {
    folder = config;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home ? home : "") + "/.config";
  }
  return folder + "/quillaby/requests.json";
}

RequestHistory& RequestHistory::operator=(const RequestHistory& o) {
  if (this == &o) return *this;
  // Copied before this object's lock is taken: the two locks are never held together, so two
  // histories assigned to each other at once cannot deadlock.
  std::vector<PastRequest> copy = o.entries();
  std::lock_guard<std::mutex> hold(lock_);
  entries_ = std::move(copy);
  return *this;
}

void RequestHistory::note(const RequestEvent& e) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const PastRequest& p) { return p.id == e.id; });
  if (it == entries_.end()) {
    entries_.push_back({});
    it = std::prev(entries_.end());
    it->id = e.id;
  }
  PastRequest& p = *it;
  p.text = e.text;
  p.mode = e.mode;
  p.kind = e.kind;
  // An event without a name or folder keeps the one already known.
  if (!e.name.empty()) p.name = e.name;
  if (!e.folder.empty()) p.folder = e.folder;
  p.counts = e.counts;
  p.finished = false;
  if (e.phase == RequestEvent::Phase::done) {
    p.outcome = e.outcome.kind;
    // A stopped request keeps finished false, so unfinished() still returns it and trim_locked()
    // passes it over.
    p.finished = e.outcome.kind != RequestOutcome::Kind::stopped;
  }
  trim_locked();
}

void RequestHistory::forget(RequestId id) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(entries_, [id](const PastRequest& p) { return p.id == id; });
}

// The caller holds lock_, or owns the object alone as from_json() does. Entries stand in the order
// first noted, so going from the front drops the oldest: with 52 finished and 3 unfinished, the
// first two finished ones go and 53 entries remain.
void RequestHistory::trim_locked() {
  auto finished = static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const PastRequest& p) { return p.finished; }));
  for (auto it = entries_.begin(); finished > kFinishedKept && it != entries_.end();) {
    if (it->finished) {
      it = entries_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

std::vector<PastRequest> RequestHistory::entries() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_;
}

std::vector<PastRequest> RequestHistory::unfinished() const {
  std::vector<PastRequest> out;
  for (PastRequest& p : entries())
    if (!p.finished) out.push_back(std::move(p));
  return out;
}

std::string RequestHistory::to_json() const {
  json requests = json::array();
  for (const PastRequest& p : entries()) {
    requests.push_back({{"text", p.text},
                        {"mode", kModeNames[static_cast<int>(p.mode)]},
                        {"kind", request_kind_name(p.kind)},
                        {"name", p.name},
                        {"folder", p.folder},
                        {"saved", p.counts.saved},
                        {"present", p.counts.present},
                        {"refused", p.counts.refused},
                        {"failed", p.counts.failed},
                        {"bytes", p.counts.bytes},
                        {"outcome", kOutcomeNames[static_cast<int>(p.outcome)]},
                        {"finished", p.finished}});
  }
  return json{{"version", kVersion}, {"requests", requests}}.dump(2) + "\n";
}

RequestHistory RequestHistory::from_json(const std::string& text) {
  // With exceptions turned off, bad text gives a discarded value. The key is checked before
  // doc["requests"] is read, because a const json must not be indexed with a missing key.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("requests") ||
      !doc["requests"].is_array())
    throw ParseError("request history: not a history");
  RequestHistory h;
  try {
    // An entry must have text, mode and kind; the other fields fall back to defaults. One bad
    // entry rejects the whole text.
    for (const json& r : doc["requests"]) {
      PastRequest p;
      p.id = next_request_id();
      p.text = r.at("text").get<std::string>();
      p.mode = static_cast<Mode>(index_of(kModeNames, r.at("mode").get<std::string>(), "mode"));
      p.kind = kind_named(r.at("kind").get<std::string>());
      p.name = r.value("name", std::string());
      p.folder = r.value("folder", std::string());
      p.counts = {r.value("saved", 0LL), r.value("present", 0LL), r.value("refused", 0LL),
                  r.value("failed", 0LL), r.value("bytes", 0LL)};
      p.outcome = static_cast<RequestOutcome::Kind>(
          index_of(kOutcomeNames, r.value("outcome", std::string("finished")), "outcome"));
      p.finished = r.value("finished", false);
      h.entries_.push_back(std::move(p));
    }
  } catch (const json::exception& e) {
    throw ParseError(std::string("request history: ") + e.what());
  }
  h.trim_locked();
  return h;
}

void RequestHistory::save(const std::string& path) const {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) throw FileError(folder.string() + ": the folder cannot be created: " + ec.message());
  replace_file(path, to_json(), 0600);
}

RequestHistory RequestHistory::load(const std::string& path, Gui& gui) {
  try {
    std::ifstream in(path, std::ios::binary);
    // A file that does not open gives an empty history without a report; text that from_json()
    // rejects reaches the handler below.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return from_json(text.str());
  } catch (...) {
    QB_ERROR_MES(gui);
    return {};
  }
}

}  // namespace quillaby
