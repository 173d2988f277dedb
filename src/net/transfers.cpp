#include "net/transfers.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/url.h"
#include "net/http.h"
#include "net/policy.h"
#include "net/retry.h"
#include "net/transfer.h"

namespace quillaby {

namespace {

using namespace net_detail;

// How long one wait for activity may last before curl is asked again. curl
// shortens it when one of its own timers (a time-out) is due sooner.
constexpr int kPollMs = 200;
// Idle connections kept for later transfers; far more than a search uses.
constexpr long kConnectionCache = 64;

// Owns one curl multi handle.
class CurlMulti {
 public:
  CurlMulti() : h_(curl_multi_init()) {
    if (!h_) throw HttpError("libcurl: cannot create a multi handle");
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  ~CurlMulti() { curl_multi_cleanup(h_); }
  CURLM* get() const { return h_; }

 private:
  CURLM* h_;
};

void check_multi(CURLMcode mc, const std::string& what) {
  if (mc != CURLM_OK) throw HttpError(what + ": " + curl_multi_strerror(mc));
}

}  // namespace

struct Transfers::Impl {
  struct Running {
    CurlEasy easy;
    std::string url;
    std::string path;
    bool with_md5 = false;
    NetPolicy policy;
    std::stop_token stop;
    // Wakes the poll when Stop comes, so that a retry wait ends at once, as
    // a one-at-a-time fetch's pause does.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    std::unique_ptr<FileTransfer> transfer;
    bool in_multi = false;
    bool done = false;  // ended for good: `body` or `failure`
    std::optional<PartFile> body;
    std::exception_ptr failure;
    int retries_done = 0;
    std::optional<Clock::time_point> retry_at;  // waiting to be tried again
    std::exception_ptr waiting_on;              // the failure that led to the wait
    std::vector<std::string> lines;             // retry lines not yet handed over
    // Being taken: its turn has come, so a progress display follows its body.
    bool taking = false;
  };

  Impl() {
    global_init_once();
    check_multi(curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX),
                "CURLMOPT_PIPELINING");
    check_multi(curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kConnectionCache),
                "CURLMOPT_MAXCONNECTS");
  }
  ~Impl() {
    for (auto& [id, r] : running) leave_multi(*r);
  }

  void leave_multi(Running& r) {
    if (r.in_multi) curl_multi_remove_handle(multi.get(), r.easy.get());
    r.in_multi = false;
  }

  // Gives an ended transfer's handle back for the next one.
  void recycle(Running& r) {
    leave_multi(r);
    r.transfer.reset();
    if (r.easy.get()) idle.push_back(std::move(r.easy));
  }

  // Sets up one attempt of r on its handle and hands it to curl. Throws
  // HttpError.
  void attempt(Running& r) {
    CURL* h = r.easy.get();
    curl_easy_reset(h);
    r.transfer.reset();
    r.transfer = std::make_unique<FileTransfer>(
        h, r.url, r.path, policy_terms(r.policy, r.policy.limits.file, r.stop), r.with_md5);
    r.transfer->set_ticks(r.taking);
    if (curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(&r)) != CURLE_OK)
      throw HttpError(r.url + ": the transfer cannot be set up");
    // Over TLS a host says in its handshake whether it multiplexes (HTTP/2):
    // wait for that rather than open a connection per transfer. Plain HTTP
    // is HTTP/1.1 here, and waiting would only put the transfers in a row.
    if (r.url.rfind("https://", 0) == 0 && curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L) != CURLE_OK)
      throw HttpError(r.url + ": the transfer cannot be set up");
    check_multi(curl_multi_add_handle(multi.get(), h), r.url);
    r.in_multi = true;
  }

  // An attempt of r has ended with `rc`: the body, a failure for good, or a
  // passing fault with a retry to wait for.
  void ended(Running& r, CURLcode rc) {
    leave_multi(r);
    try {
      r.body.emplace(r.transfer->finish(rc));
      r.done = true;
    } catch (...) {
      const auto failure = std::current_exception();
      note_if_busy(r, failure);
      const RetryDecision d = retry_decision(failure, r.retries_done, r.url, r.policy.retry);
      if (d.retry) {
        r.lines.push_back(d.log_line);
        r.retries_done = d.k;
      }
      if (d.retry && !r.stop.stop_requested()) {
        r.retry_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(d.seconds));
        r.waiting_on = failure;
      } else {
        r.done = true;
        r.failure = failure;
      }
    }
    r.transfer.reset();  // an unfinished body's temporary goes with it
  }

  void note_if_busy(const Running& r, const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const HttpError& e) {
      if (e.status() != 429) return;
      if (auto parts = address_parts(r.url)) busy.push_back(parts->host);
    } catch (...) {
    }
  }

  // Waits that are over start their next attempt; Stop ends every wait with
  // the failure that led to it.
  void end_waits() {
    const auto now = Clock::now();
    for (auto& [id, r] : running) {
      const bool go_on = !r->stop.stop_requested();
      if (!r->retry_at || (go_on && now < *r->retry_at)) continue;
      r->retry_at.reset();
      if (!go_on) {
        r->done = true;
        r->failure = std::exchange(r->waiting_on, nullptr);
        continue;
      }
      r->waiting_on = nullptr;
      try {
        attempt(*r);
      } catch (...) {
        leave_multi(*r);
        r->done = true;
        r->failure = std::current_exception();
      }
    }
  }

  // How long curl may wait for activity: a retry that falls due sooner, or a
  // Stop during a retry wait, must be seen in time.
  int poll_ms() const {
    Clock::duration wait = std::chrono::milliseconds(kPollMs);
    const auto now = Clock::now();
    for (const auto& [id, r] : running) {
      if (!r->retry_at) continue;
      wait = std::min<Clock::duration>(wait, *r->retry_at - now);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::max<long long>(ms, 0));
  }

  // One round of curl's work, then the news of transfers that ended.
  void perform() {
    end_waits();
    int still = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &still);
    if (mc != CURLM_OK) {
      // Nothing running can be trusted to end now: each transfer reports it.
      const auto failure =
          std::make_exception_ptr(HttpError(std::string("libcurl: ") + curl_multi_strerror(mc)));
      for (auto& [id, r] : running) {
        if (r->done) continue;
        leave_multi(*r);
        r->transfer.reset();
        r->retry_at.reset();
        r->done = true;
        r->failure = failure;
      }
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* data = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &data);
      auto* r = reinterpret_cast<Running*>(data);
      if (r) ended(*r, msg->data.result);
    }
  }

  CurlMulti multi;
  std::vector<CurlEasy> idle;
  std::map<Id, std::unique_ptr<Running>> running;
  Id next_id = 1;
  std::vector<std::string> busy;  // hosts of 429 answers not yet handed over
};

Transfers::Transfers() : impl_(std::make_unique<Impl>()) {}
Transfers::~Transfers() = default;

Transfers::Id Transfers::start(const std::string& url, const std::string& path,
                               const NetPolicy& policy, std::stop_token stop, bool with_md5) {
  auto r = std::make_unique<Impl::Running>();
  if (!impl_->idle.empty()) {
    r->easy = std::move(impl_->idle.back());
    impl_->idle.pop_back();
  } else {
    r->easy = new_easy();
  }
  r->url = url;
  r->path = path;
  r->with_md5 = with_md5;
  r->policy = policy;
  r->stop = std::move(stop);
  r->on_stop.emplace(r->stop, [multi = impl_->multi.get()] { curl_multi_wakeup(multi); });
  try {
    impl_->attempt(*r);
  } catch (...) {
    impl_->recycle(*r);
    throw;
  }
  const Id id = impl_->next_id++;
  impl_->running.emplace(id, std::move(r));
  return id;
}

PartFile Transfers::take(Id id, const RetryLog& log) {
  const auto it = impl_->running.find(id);
  if (it == impl_->running.end()) throw HttpError("no transfer " + std::to_string(id));
  Impl::Running& r = *it->second;
  const auto hand_over_lines = [&] {
    for (const auto& line : r.lines)
      if (log) log(line);
    r.lines.clear();
  };
  // Ends by the transfer's own time-outs: curl's connect time-out, and the
  // idle watch that its progress callback runs at least once a second; and
  // by its retries running out or Stop.
  r.taking = true;
  if (r.transfer) r.transfer->set_ticks(true);
  hand_over_lines();
  while (!r.done) {
    impl_->perform();
    hand_over_lines();
    if (r.done) break;
    int ready = 0;
    const CURLMcode mc = curl_multi_poll(impl_->multi.get(), nullptr, 0, impl_->poll_ms(), &ready);
    if (mc != CURLM_OK) {
      impl_->leave_multi(r);
      r.transfer.reset();
      r.retry_at.reset();
      r.done = true;
      r.failure =
          std::make_exception_ptr(HttpError(std::string("libcurl: ") + curl_multi_strerror(mc)));
    }
  }
  // Whatever happens below, the transfer is gone afterwards and its handle
  // serves the next one.
  std::unique_ptr<Impl::Running> owned = std::move(it->second);
  impl_->running.erase(it);
  impl_->recycle(*owned);
  if (owned->failure) std::rethrow_exception(owned->failure);
  return std::move(*owned->body);
}

void Transfers::progress() { impl_->perform(); }

void Transfers::abandon(Id id) {
  const auto it = impl_->running.find(id);
  if (it == impl_->running.end()) return;
  impl_->leave_multi(*it->second);
  impl_->running.erase(it);
}

std::vector<std::string> Transfers::busy_answers() { return std::exchange(impl_->busy, {}); }

std::size_t Transfers::size() const { return impl_->running.size(); }

Transfers& thread_transfers() {
  thread_local Transfers transfers;
  return transfers;
}

}  // namespace quillaby
