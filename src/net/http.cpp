#include "net/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "core/version.h"
#include "net/policy.h"
#include "net/transfer.h"

namespace quillaby {

namespace net_detail {

void global_init_once() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK)
    throw HttpError(std::string("libcurl cannot be initialised: ") + curl_easy_strerror(rc));
}

CurlEasy new_easy() {
  global_init_once();
  CurlEasy easy(curl_easy_init());
  if (!easy.get()) throw HttpError("libcurl: cannot create a transfer handle");
  return easy;
}

}  // namespace net_detail

namespace {

using namespace net_detail;
namespace fs = std::filesystem;

constexpr long kMaxRedirects = 10;
// How long a transfer may go on after Stop, so that a body already on its
// way in is still kept.
constexpr auto kStopGrace = std::chrono::milliseconds(250);
// How often a body streaming to disk looks at the disk's free space again.
constexpr std::uint64_t kRoomCheckEvery = std::uint64_t{16} << 20;
const std::string kUserAgent = std::string("Quillaby/") + kVersion;

std::atomic<long long> g_connect_ms{Timeouts{}.connect.count()};
std::atomic<long long> g_idle_ms{Timeouts{}.idle.count()};
std::atomic<std::uint64_t> g_file_limit{SizeLimits{}.file};
std::atomic<std::uint64_t> g_text_limit{SizeLimits{}.text};

// The calling thread's handle, its options reset but its connection cache
// kept, so the worker's transfers to one host share a connection.
CURL* thread_handle() {
  thread_local CurlEasy easy;
  if (!easy.get()) {
    easy = new_easy();
  } else {
    curl_easy_reset(easy.get());
  }
  return easy.get();
}

template <typename T>
void set_opt(CURL* h, CURLoption opt, T value, const std::string& url) {
  const CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK) throw HttpError(url + ": " + curl_easy_strerror(rc));
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* w = static_cast<Watch*>(ud);
  w->touch();
  const std::size_t len = size * n;
  const std::string_view line(p, len);
  // Each answer of a redirect chain starts with its status line.
  if (starts_with_ignoring_case(line, "http/")) w->retry_after.clear();
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (starts_with_ignoring_case(line, kRetryAfter))
    w->retry_after = trim(line.substr(kRetryAfter.size()));
  return len;
}

int on_progress(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(ud);
  const auto now = Clock::now();
  // curl asks at least once a second, with or without data: Stop ends even a
  // stalled transfer in time. A body that is all but here is let in first.
  if (w->stop.stop_requested()) {
    if (!w->stop_seen) w->stop_seen = now;
    if (now - *w->stop_seen >= kStopGrace) {
      w->stopped = true;
      return 1;
    }
  }
  if (!w->connected) {
    curl_off_t pre = 0;
    if (curl_easy_getinfo(w->easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0)
      w->connected = true;
    w->last = now;
    return 0;
  }
  if (dlnow != w->last_dlnow) {
    w->last_dlnow = dlnow;
    w->last = now;
  }
  if (w->ticks) {
    if (const auto& tick = transfer_tick()) {
      try {
        tick(static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0)),
             static_cast<std::uint64_t>(std::max<curl_off_t>(dltotal, 0)));
      } catch (...) {
        // Only a display: the transfer goes on.
      }
    }
  }
  if (now - w->last > w->idle) {
    w->expired = true;
    return 1;
  }
  return 0;
}

// The address of the hop under way.
std::string current_url(CURL* h) {
  const char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return "";
  return url;
}

// Whether the hop under way may be made; notes why not.
bool hop_allowed(Watch& w) {
  if (!w.destinations) return true;
  std::string url = current_url(w.easy);
  if (url == w.allowed_url) return true;
  if (const auto why = w.destinations->refusal(url, w.first_url)) {
    w.refused = redact(url) + ": " + *why;
    return false;
  }
  w.allowed_url = std::move(url);
  return true;
}

// Every new connection: the hop's address, and the address it resolved to
// (a name of an allowed host may still point into the local network).
curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* address) {
  auto* w = static_cast<Watch*>(ud);
  if (!hop_allowed(*w)) return CURL_SOCKET_BAD;
  if (w->destinations && w->check_addresses) {
    const std::string url = current_url(w->easy);
    const auto parts = address_parts(url);
    const auto why = w->destinations->connection_refusal(parts ? parts->host : "", &address->addr);
    if (why) {
      w->refused = redact(url) + ": " + *why;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Every request, on a new connection or a kept one.
int on_prerequest(void* ud, char*, char*, int, int) {
  return hop_allowed(*static_cast<Watch*>(ud)) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// A proxy connects for us, so the address it reaches is not ours to see.
bool proxy_in_use() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

long response_code(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Only a 2xx answer is the body asked for. A 3xx reaches us only when it
// carried no Location to follow: its body is a notice, not the file.
bool is_success(long code) { return code >= 200 && code <= 299; }

std::string status_message(long code, const std::string& url) {
  return "HTTP status " + std::to_string(code) + " from " + url;
}

HttpError status_error(long code, const std::string& url, const Watch& watch) {
  return HttpError(status_message(code, url), TransferFault::status, "HTTP " + std::to_string(code),
                   code, watch.retry_after);
}

// Which curl results are passing faults of the network, and of what kind.
TransferFault fault_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransferFault::connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
      return TransferFault::reset;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferFault::timeout;
    case CURLE_PARTIAL_FILE:
      return TransferFault::cut_off;
    default:
      return TransferFault::other;
  }
}

// Options shared by both kinds of GET. Throws AddressRefused for an address
// the terms do not allow.
void common_options(CURL* h, const std::string& url, const Terms& terms, Watch& watch,
                    char* errbuf) {
  const Timeouts& t = terms.timeouts;
  const std::uint64_t limit = terms.limit;
  watch.easy = h;
  watch.idle = t.idle;
  watch.stop = terms.stop;
  watch.destinations = terms.destinations.get();
  watch.first_url = url;
  watch.check_addresses = !proxy_in_use();
  if (watch.destinations) {
    if (const auto why = watch.destinations->refusal(url, url))
      throw AddressRefused(redact(url) + ": " + *why);
    watch.allowed_url = url;
  }
  errbuf[0] = '\0';
  set_opt(h, CURLOPT_ERRORBUFFER, errbuf, url);
  set_opt(h, CURLOPT_URL, url.c_str(), url);
  set_opt(h, CURLOPT_PROTOCOLS_STR, "http,https", url);
  // An https transfer never continues over plain http.
  const bool secure = starts_with_ignoring_case(url, "https:");
  set_opt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https", url);
  set_opt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket, url);
  set_opt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&watch), url);
  set_opt(h, CURLOPT_PREREQFUNCTION, &on_prerequest, url);
  set_opt(h, CURLOPT_PREREQDATA, static_cast<void*>(&watch), url);
  set_opt(h, CURLOPT_LOW_SPEED_LIMIT, t.min_rate, url);
  set_opt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.slow.count()), url);
  set_opt(h, CURLOPT_FOLLOWLOCATION, 1L, url);
  set_opt(h, CURLOPT_MAXREDIRS, kMaxRedirects, url);
  set_opt(h, CURLOPT_MAXFILESIZE_LARGE,
          static_cast<curl_off_t>(std::min<std::uint64_t>(
              limit, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))),
          url);
  set_opt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()), url);
  set_opt(h, CURLOPT_NOSIGNAL, 1L, url);
  set_opt(h, CURLOPT_SSL_VERIFYPEER, 1L, url);
  set_opt(h, CURLOPT_SSL_VERIFYHOST, 2L, url);
  set_opt(h, CURLOPT_USERAGENT, kUserAgent.c_str(), url);
  set_opt(h, CURLOPT_HEADERFUNCTION, &on_header, url);
  set_opt(h, CURLOPT_HEADERDATA, static_cast<void*>(&watch), url);
  set_opt(h, CURLOPT_NOPROGRESS, 0L, url);
  set_opt(h, CURLOPT_XFERINFOFUNCTION, &on_progress, url);
  set_opt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&watch), url);
}

// Turns a finished transfer into an exception, if it failed.
void check_result(CURLcode rc, CURL* h, const std::string& url, const Watch& watch, long bad_status,
                  const char* errbuf, const Terms& terms, bool too_large) {
  const Timeouts& t = terms.timeouts;
  const std::uint64_t limit = terms.limit;
  if (watch.stopped) throw TransferStopped(url + ": stopped");
  if (!watch.refused.empty()) throw AddressRefused(watch.refused);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    throw AddressRefused(url + ": " + detail +
                         ": only http and https are followed, and https never down to http");
  }
  if (bad_status != 0) throw status_error(bad_status, url, watch);
  // curl itself refuses an answer whose announced length is over the limit,
  // before its body: an error status is still the better report then.
  if (too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    const long code = response_code(h);
    if (!is_success(code)) throw status_error(code, url, watch);
    throw HttpError(url + ": the answer is larger than " + std::to_string(limit) + " bytes");
  }
  if (watch.expired) {
    const std::string detail = "no data for " + std::to_string(t.idle.count()) + " ms";
    throw HttpError(url + ": " + detail + ", transfer abandoned", TransferFault::timeout, detail);
  }
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    throw HttpError(url + ": " + detail, fault_of(rc), detail);
  }
  const long code = response_code(h);
  if (!is_success(code)) throw status_error(code, url, watch);
}

// Counts a piece of body against the limit; false once it would pass it.
// Needed besides curl's own check, which sees only an announced length.
bool within_limit(std::uint64_t& received, std::size_t len, std::uint64_t limit) {
  if (len > limit - received) return false;
  received += len;
  return true;
}

struct TextSink {
  CURL* easy = nullptr;
  Watch* watch = nullptr;
  std::string body;
  long bad_status = 0;
  std::exception_ptr error;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
};

// An error answer's body is kept up to this size: enough for a service's
// reason, never a whole page.
constexpr std::size_t kErrorBodyKept = 4096;

size_t on_text_body(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<TextSink*>(ud);
  const std::size_t len = size * n;
  s->watch->touch();
  if (s->body.empty() && s->bad_status == 0) {
    const long code = response_code(s->easy);
    if (!is_success(code)) s->bad_status = code;
  }
  if (s->bad_status != 0) {
    if (s->body.size() + len > kErrorBodyKept) return CURL_WRITEFUNC_ERROR;
    try {
      s->body.append(p, len);
    } catch (...) {
      return CURL_WRITEFUNC_ERROR;  // the status alone is reported then
    }
    return len;
  }
  if (!within_limit(s->received, len, s->limit)) {
    s->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Growing the body can fail (out of memory); no exception may pass through
  // libcurl's C frames, so it waits here until the transfer has returned.
  try {
    s->body.append(p, len);
  } catch (...) {
    s->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

bool is_placeholder_address(const std::string& final_url) {
  const auto parts = address_parts(final_url);
  return parts && parts->path.find("/photo_unavailable") != std::string::npos;
}

Timeouts transfer_timeouts() {
  Timeouts t;
  t.connect = std::chrono::milliseconds(g_connect_ms.load());
  t.idle = std::chrono::milliseconds(g_idle_ms.load());
  return t;
}

void set_transfer_timeouts(const Timeouts& t) {
  g_connect_ms = t.connect.count();
  g_idle_ms = t.idle.count();
}

SizeLimits transfer_limits() {
  SizeLimits l;
  l.file = g_file_limit.load();
  l.text = g_text_limit.load();
  return l;
}

void set_transfer_limits(const SizeLimits& l) {
  g_file_limit = l.file;
  g_text_limit = l.text;
}

namespace {
TransferTick& thread_tick() {
  thread_local TransferTick tick;
  return tick;
}
}  // namespace

TransferTickScope::TransferTickScope(TransferTick tick) : before_(std::move(thread_tick())) {
  thread_tick() = std::move(tick);
}

TransferTickScope::~TransferTickScope() { thread_tick() = std::move(before_); }

const TransferTick& transfer_tick() { return thread_tick(); }

std::string http_get_text(const std::string& url) {
  return http_get_text(url, transfer_timeouts());
}

namespace {

std::string get_text(const std::string& url, const Terms& terms) {
  CURL* h = thread_handle();
  Watch watch;
  char errbuf[CURL_ERROR_SIZE];
  TextSink sink;
  sink.easy = h;
  sink.watch = &watch;
  sink.limit = terms.limit;
  common_options(h, url, terms, watch, errbuf);
  set_opt(h, CURLOPT_ACCEPT_ENCODING, "", url);
  set_opt(h, CURLOPT_WRITEFUNCTION, &on_text_body, url);
  set_opt(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink), url);
  const CURLcode rc = curl_easy_perform(h);
  if (sink.error) std::rethrow_exception(sink.error);
  if (sink.bad_status != 0 && !watch.stopped && watch.refused.empty())
    throw status_error(sink.bad_status, url, watch).with_body(std::move(sink.body));
  check_result(rc, h, url, watch, sink.bad_status, errbuf, terms, sink.too_large);
  return std::move(sink.body);
}

}  // namespace

std::string http_get_text(const std::string& url, const Timeouts& timeouts) {
  return get_text(url, plain_terms(timeouts, g_text_limit.load()));
}

std::string http_get_text(const std::string& url, const NetPolicy& policy, std::stop_token stop) {
  return get_text(url, policy_terms(policy, policy.limits.text, std::move(stop)));
}

void http_get_to_file(const std::string& url, const std::string& path) {
  http_get_to_file(url, path, transfer_timeouts());
}

void http_get_to_file(const std::string& url, const std::string& path, const Timeouts& timeouts) {
  http_get_to_part(url, path, timeouts).commit();
}

void http_get_to_file(const std::string& url, const std::string& path, const BodyPlacer& place) {
  http_get_to_part(url, path, transfer_timeouts(), true).commit(&place);
}

PartFile http_get_to_part(const std::string& url, const std::string& path) {
  return http_get_to_part(url, path, transfer_timeouts());
}

PartFile http_get_to_part(const std::string& url, const std::string& path, const Timeouts& timeouts,
                          bool with_md5) {
  CURL* h = thread_handle();
  FileTransfer transfer(h, url, path, plain_terms(timeouts, g_file_limit.load()), with_md5);
  transfer.set_ticks(true);
  return transfer.finish(curl_easy_perform(h));
}

PartFile http_get_to_part(const std::string& url, const std::string& path, const NetPolicy& policy,
                          std::stop_token stop, bool with_md5) {
  CURL* h = thread_handle();
  FileTransfer transfer(h, url, path, policy_terms(policy, policy.limits.file, std::move(stop)),
                        with_md5);
  transfer.set_ticks(true);
  return transfer.finish(curl_easy_perform(h));
}

namespace net_detail {

Terms plain_terms(const Timeouts& timeouts, std::uint64_t limit) {
  Terms t;
  t.timeouts = timeouts;
  t.limit = limit;
  return t;
}

Terms policy_terms(const NetPolicy& policy, std::uint64_t limit, std::stop_token stop) {
  Terms t;
  t.timeouts = policy.timeouts;
  t.limit = limit;
  t.keep_free = policy.keep_free;
  t.stop = std::move(stop);
  t.destinations = policy.destinations;
  return t;
}

FileTransfer::FileTransfer(CURL* easy, std::string url, std::string path, Terms terms,
                           bool with_md5)
    : easy_(easy),
      url_(std::move(url)),
      path_(std::move(path)),
      terms_(std::move(terms)),
      with_md5_(with_md5) {
  common_options(easy_, url_, terms_, watch_, errbuf_);
  set_opt(easy_, CURLOPT_WRITEFUNCTION, &FileTransfer::on_body, url_);
  set_opt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this), url_);
}

size_t FileTransfer::on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<FileTransfer*>(ud);
  const std::size_t len = size * n;
  t->watch_.touch();
  try {
    if (!t->file_) {
      // The first piece of the final answer's body: its status is known now.
      const long code = response_code(t->easy_);
      if (!is_success(code)) {
        t->bad_status_ = code;
        return CURL_WRITEFUNC_ERROR;
      }
      const char* final_url = nullptr;
      if (curl_easy_getinfo(t->easy_, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK &&
          final_url != nullptr && is_placeholder_address(final_url)) {
        t->placeholder_ = true;
        return CURL_WRITEFUNC_ERROR;
      }
      t->check_room();
      t->file_.emplace(t->path_, t->with_md5_);
    }
    if (!within_limit(t->received_, len, t->terms_.limit)) {
      t->too_large_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->received_ - t->room_checked_at_ >= kRoomCheckEvery) t->check_room();
    t->file_->write(p, len);
    return len;
  } catch (...) {
    t->error_ = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

void FileTransfer::check_room() {
  room_checked_at_ = received_;
  if (terms_.keep_free == 0) return;
  const std::string folder = fs::path(path_).parent_path().string();
  struct statvfs disk {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0) return;  // the write tells
  const std::uint64_t free_bytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  curl_off_t announced = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const std::uint64_t coming = announced > 0 && static_cast<std::uint64_t>(announced) > received_
                                   ? static_cast<std::uint64_t>(announced) - received_
                                   : 0;
  if (free_bytes >= terms_.keep_free && free_bytes - terms_.keep_free >= coming) return;
  const auto mib = [](std::uint64_t n) { return std::to_string(n >> 20); };
  throw LowDiskSpace(path_ + ": the disk has " + mib(free_bytes) + " MiB free, and saving keeps " +
                     mib(terms_.keep_free) + " MiB free; no more is saved");
}

PartFile FileTransfer::finish(CURLcode rc) {
  if (error_) std::rethrow_exception(error_);
  if (placeholder_) throw PlaceholderImage(url_ + ": the service's placeholder image");
  check_result(rc, easy_, url_, watch_, bad_status_, errbuf_, terms_, too_large_);
  // An empty body still makes an (empty) file, as any answer's body does.
  if (!file_) file_.emplace(path_, with_md5_);
  // A body that waits for its turn goes to disk meanwhile; one its caller
  // waits for is committed next, which writes its last piece on the spot.
  if (!watch_.ticks) file_->flush();
  return std::move(*file_);
}

}  // namespace net_detail

}  // namespace quillaby
