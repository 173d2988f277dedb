#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "core/version.h"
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

constexpr long kMaxRedirects = 10;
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

// Options shared by both kinds of GET.
void common_options(CURL* h, const std::string& url, const Timeouts& t, std::uint64_t limit,
                    Watch& watch, char* errbuf) {
  watch.easy = h;
  watch.idle = t.idle;
  errbuf[0] = '\0';
  set_opt(h, CURLOPT_ERRORBUFFER, errbuf, url);
  set_opt(h, CURLOPT_URL, url.c_str(), url);
  set_opt(h, CURLOPT_PROTOCOLS_STR, "http,https", url);
  set_opt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", url);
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
                  const char* errbuf, const Timeouts& t, std::uint64_t limit, bool too_large) {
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

std::string http_get_text(const std::string& url, const Timeouts& timeouts) {
  CURL* h = thread_handle();
  Watch watch;
  char errbuf[CURL_ERROR_SIZE];
  TextSink sink;
  sink.easy = h;
  sink.watch = &watch;
  sink.limit = g_text_limit.load();
  common_options(h, url, timeouts, sink.limit, watch, errbuf);
  set_opt(h, CURLOPT_ACCEPT_ENCODING, "", url);
  set_opt(h, CURLOPT_WRITEFUNCTION, &on_text_body, url);
  set_opt(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink), url);
  const CURLcode rc = curl_easy_perform(h);
  if (sink.error) std::rethrow_exception(sink.error);
  if (sink.bad_status != 0)
    throw status_error(sink.bad_status, url, watch).with_body(std::move(sink.body));
  check_result(rc, h, url, watch, sink.bad_status, errbuf, timeouts, sink.limit, sink.too_large);
  return std::move(sink.body);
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
  FileTransfer transfer(h, url, path, timeouts, g_file_limit.load(), with_md5);
  transfer.set_ticks(true);
  return transfer.finish(curl_easy_perform(h));
}

namespace net_detail {

FileTransfer::FileTransfer(CURL* easy, std::string url, std::string path, const Timeouts& timeouts,
                           std::uint64_t limit, bool with_md5)
    : easy_(easy),
      url_(std::move(url)),
      path_(std::move(path)),
      timeouts_(timeouts),
      limit_(limit),
      with_md5_(with_md5) {
  common_options(easy_, url_, timeouts_, limit_, watch_, errbuf_);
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
      t->file_.emplace(t->path_, t->with_md5_);
    }
    if (!within_limit(t->received_, len, t->limit_)) {
      t->too_large_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->file_->write(p, len);
    return len;
  } catch (...) {
    t->error_ = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

PartFile FileTransfer::finish(CURLcode rc) {
  if (error_) std::rethrow_exception(error_);
  if (placeholder_) throw PlaceholderImage(url_ + ": the service's placeholder image");
  check_result(rc, easy_, url_, watch_, bad_status_, errbuf_, timeouts_, limit_, too_large_);
  // An empty body still makes an (empty) file, as any answer's body does.
  if (!file_) file_.emplace(path_, with_md5_);
  // A body that waits for its turn goes to disk meanwhile; one its caller
  // waits for is committed next, which writes its last piece on the spot.
  if (!watch_.ticks) file_->flush();
  return std::move(*file_);
}

}  // namespace net_detail

}  // namespace quillaby
