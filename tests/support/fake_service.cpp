#include "fake_service.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "account/oauth.h"
#include "core/settings.h"
#include "raw_server.h"

namespace quillaby::test {

namespace {

// The most bytes handed to a sink at once. Between pieces the providers look again at `stopping`
// and, for files, at the cut, stall and midway points.
constexpr std::size_t kPiece = 64 * 1024;
// The router compares this with the whole path, while the log filters use it as a prefix, because
// logged targets still carry their query.
const std::string kSearchPath = "/services/rest/";
// The trailing slash matters: answer_oauth cuts off exactly this length to get the name of the
// step.
const std::string kOAuthPath = "/services/oauth/";
// How far a request's oauth_timestamp may be from the fake's clock.
constexpr long long kClockSkew = 600;

// A 32-bit FNV-1a hash, whose multiplication relies on unsigned wraparound. The seed depends on
// the target alone, so the same target gives the same body on each request and in each run.
std::uint32_t seed_of(const std::string& target) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : target) h = (h ^ c) * 16777619u;
  return h;
}

// Generated bodies begin as a JPEG file does, so they pass for images.
constexpr char kJpegStart[] = {'\xFF', '\xD8', '\xFF', '\xE0'};
// A video's: an ISO base media ftyp box of brand "isom".
constexpr char kVideoStart[] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};

// Bytes [offset, offset + n) of the generated body for a target.
void fill_bytes(std::uint32_t seed, std::size_t offset, char* out, std::size_t n) {
  // Each byte depends only on the seed and its absolute position, so a body made piece by piece
  // equals one made in a single call.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = offset + k;
    // After the four JPEG bytes, one of the seed's four bytes is chosen by position and mixed with
    // the position; the cast keeps the low 8 bits. At position 4 that is the seed's lowest byte
    // plus 524, which is the same as plus 12. Without `at >> 8` the pattern would repeat every 256
    // bytes; with it, it comes round after 65536.
    out[k] = at < sizeof kJpegStart
                 ? kJpegStart[at]
                 : static_cast<char>((seed >> ((at & 3) * 8)) + at * 131u + (at >> 8));
  }
}

// Accepts the upload time as text or as a number, since tests may write either. A photo without
// "dateupload" makes at() throw.
long long upload_of(const nlohmann::json& photo) {
  const auto& d = photo.at("dateupload");
  return d.is_string() ? std::stoll(d.get<std::string>()) : d.get<long long>();
}

}  // namespace

// Lives on the heap behind impl_, so the handlers can keep a reference to it; the destructor joins
// the server thread before it goes away.
struct FakeService::Impl {
  // Resets every connection as soon as its request has arrived.
  RawServer resetter;
  // One-time answers by target, taken from the front before `files` is looked at. Once a queue has
  // run dry, the lasting file answers again.
  std::map<std::string, std::deque<FakeFile>> scripts;
  // One-time answers by page number, which go before all other sources of a search page.
  std::map<long long, std::deque<FakeFile>> page_scripts;
  // The collection: oldest first, and in the fixed shuffle of other sorts.
  std::vector<nlohmann::json> collection;
  // Indices into `collection`, so the two must be replaced together under the lock.
  std::vector<std::size_t> shuffled;
  // How many hits can be paged through; the reported total still counts all of them.
  long long cap = 4000;

  // The next scripted answer for a key, if any is left.
  template <typename Key>
  static std::optional<FakeFile> next_scripted(std::map<Key, std::deque<FakeFile>>& from,
                                               const Key& key) {
    // Removes the answer it returns, so the caller must hold `lock`. A used-up queue stays in the
    // map, hence the second check for an empty one.
    const auto it = from.find(key);
    if (it == from.end() || it->second.empty()) return std::nullopt;
    FakeFile f = std::move(it->second.front());
    it->second.pop_front();
    return f;
  }

  // Called with `lock` held.
  std::string collection_answer(const httplib::Request& req, long long page) const {
    const auto param = [&](const char* key, long long fallback) {
      return req.has_param(key) ? std::stoll(req.get_param_value(key)) : fallback;
    };
    // A missing bound leaves that side open, and both bounds are inclusive.
    const long long lo = param("min_upload_date", std::numeric_limits<long long>::min());
    const long long hi = param("max_upload_date", std::numeric_limits<long long>::max());
    // At least 1, because the page counts below divide by it.
    const long long per_page = std::max(1LL, param("per_page", 100));
    const std::string sort = req.has_param("sort") ? req.get_param_value("sort") : "";
    std::vector<const nlohmann::json*> hits;
    // Stores pointers into `collection` instead of copies; they stay valid because the lock is
    // held until the document is built.
    const auto keep = [&](const nlohmann::json& p) {
      const long long d = upload_of(p);
      if (d >= lo && d <= hi) hits.push_back(&p);
    };
    if (sort == "date-posted-asc") {
      for (const auto& p : collection) keep(p);
    } else if (sort.empty() || sort == "date-posted-desc") {
      for (auto it = collection.rbegin(); it != collection.rend(); ++it) keep(*it);
    } else {
      // The order is the same for each request, so successive pages of one query neither overlap
      // nor skip photos.
      for (std::size_t k : shuffled) keep(collection[k]);
    }
    const long long total = static_cast<long long>(hits.size());
    const long long reachable = std::min(total, cap);
    // Division rounded up: 4000 reachable hits at 500 a page give (4000 + 499) / 500 = 8. With no
    // hits the last page is still 1, so the slice below starts at 0.
    const long long last_page = std::max(1LL, (reachable + per_page - 1) / per_page);
    // A page beyond the reachable hits repeats the last one. With 4000 reachable at 500 a page,
    // page 9 starts at 4000, which is not below the limit, so page 8 is shown.
    const long long shown = (page - 1) * per_page >= reachable ? last_page : page;
    nlohmann::json photos = nlohmann::json::array();
    // The smaller end handles a short last page: with 1201 hits at 500 a page, page 3 covers 1000
    // to 1200.
    for (long long k = (shown - 1) * per_page; k < std::min(reachable, shown * per_page); ++k)
      photos.push_back(*hits[static_cast<std::size_t>(k)]);
    // "page" echoes the number asked for even when the last page is repeated, and "pages" is
    // counted from the total, not from the cap: 10000 hits at 500 a page report 20 pages, of which
    // a cap of 4000 lets 8 be seen.
    const nlohmann::json doc = {{"photos",
                                 {{"page", page},
                                  {"pages", (total + per_page - 1) / per_page},
                                  {"perpage", per_page},
                                  // The service sends the total as text.
                                  {"total", std::to_string(total)},
                                  {"photo", std::move(photos)}}},
                                {"stat", "ok"}};
    return doc.dump();
  }

  // Sign-in.
  bool require_signatures = false;
  // Applies to API requests that carry the access token, and decides in which form they are
  // refused.
  Revocation revocation = Revocation::none;
  // Shown in place of the page of the same number in `pages`, but only to requests with a valid
  // signature.
  std::map<long long, FakePage> signed_pages;
  std::set<std::string> nonces;  // "<timestamp>:<nonce>" of every signed request

  // Why a signed request is refused ("" when it is not): its consumer, its
  // token, its time, its nonce and its signature, checked with the secrets
  // the fake gave out.
  std::string oauth_problem(const httplib::Request& req, const std::string& token,
                            const std::string& token_secret) {
    const auto param = [&](const char* key) {
      return req.has_param(key) ? req.get_param_value(key) : std::string();
    };
    // These are checked for presence first, so a missing one is reported as absent and not as a
    // wrong value.
    for (const char* key : {"oauth_signature", "oauth_consumer_key", "oauth_nonce",
                            "oauth_timestamp", "oauth_signature_method"})
      if (!req.has_param(key)) return "parameter_absent";
    if (param("oauth_consumer_key") != FakeOAuth::consumer_key) return "consumer_key_unknown";
    if (param("oauth_signature_method") != "HMAC-SHA1") return "signature_method_rejected";
    // An absent token reads as "", which is what the request_token step expects, since the client
    // has no token yet.
    if (param("oauth_token") != token) return "token_rejected";
    // The signature covers all the request's parameters except itself, so it is left out when the
    // base string is rebuilt.
    OAuthParams params;
    for (const auto& [key, value] : req.params)
      if (key != "oauth_signature") params.emplace_back(key, value);
    const std::string base =
        signature_base_string("GET", "http://127.0.0.1:" + std::to_string(port) + req.path, params);
    if (oauth_signature(base, FakeOAuth::consumer_secret, token_secret) != param("oauth_signature"))
      return "signature_invalid";
    // Time and nonce come after the signature, so a wrongly signed request does not use up its
    // nonce.
    long long stamp = 0;
    // std::stoll throws on text that is no number or is out of range; here that becomes a refusal
    // instead of an exception in the handler.
    try {
      stamp = std::stoll(param("oauth_timestamp"));
    } catch (...) {
      return "timestamp_refused";
    }
    // The difference counts in both directions: 600 seconds off still passes, 601 does not.
    if (std::llabs(stamp - static_cast<long long>(std::time(nullptr))) > kClockSkew)
      return "timestamp_refused";
    // The lock is taken here, so callers must not hold it: the mutex is not recursive. The insert
    // both tests and records the pair, so two simultaneous requests with the same nonce cannot
    // both pass.
    std::lock_guard<std::mutex> hold(lock);
    if (!nonces.insert(param("oauth_timestamp") + ":" + param("oauth_nonce")).second)
      return "nonce_used";
    return "";
  }

  // The problem travels in the body as a form-encoded pair, beside the 401 status.
  static void refuse(httplib::Response& res, const std::string& problem) {
    res.status = 401;
    res.set_content("oauth_problem=" + problem, "text/plain");
  }

  // No step records that an earlier one took place. Each is checked against the fixed FakeOAuth
  // values, so a test can begin with any of them.
  void answer_oauth(const httplib::Request& req, httplib::Response& res) {
    const std::string step = req.path.substr(kOAuthPath.size());
    if (step == "authorize") {
      // The page a user would see in a browser; it asks for no signature and shows the code that
      // access_token later expects as oauth_verifier.
      res.set_content(std::string("<html><body><p>") + FakeOAuth::verifier + "</p></body></html>",
                      "text/html");
    } else if (step == "request_token") {
      // There is no token at this point, so the signature is made with the consumer secret and an
      // empty token secret.
      std::string problem = oauth_problem(req, "", "");
      // Looked at only when the signature check found nothing, so the first problem is the one
      // reported. "oob" means that the user copies the verifier by hand and no callback URL is
      // used.
      if (problem.empty() &&
          (!req.has_param("oauth_callback") || req.get_param_value("oauth_callback") != "oob"))
        problem = "parameter_absent";
      if (!problem.empty()) return refuse(res, problem);
      res.set_content(std::string("oauth_callback_confirmed=true&oauth_token=") +
                          FakeOAuth::request_token +
                          "&oauth_token_secret=" + encode_component(FakeOAuth::request_secret),
                      "text/plain");
    } else if (step == "access_token") {
      // Signed with the request token's secret, which the client can only have from the
      // request_token answer or from the constants.
      std::string problem = oauth_problem(req, FakeOAuth::request_token, FakeOAuth::request_secret);
      if (problem.empty() && (!req.has_param("oauth_verifier") ||
                              req.get_param_value("oauth_verifier") != FakeOAuth::verifier))
        problem = "verifier_invalid";
      if (!problem.empty()) return refuse(res, problem);
      // A form-encoded body, so values that may hold reserved characters go through
      // encode_component.
      res.set_content("fullname=" + encode_component(FakeOAuth::fullname) +
                          "&oauth_token=" + FakeOAuth::access_token +
                          "&oauth_token_secret=" + encode_component(FakeOAuth::access_secret) +
                          "&user_nsid=" + encode_component(FakeOAuth::nsid) +
                          "&username=" + FakeOAuth::username,
                      "text/plain");
    } else {
      res.status = 404;
      res.set_content("oauth_problem=unknown_endpoint", "text/plain");
    }
  }

  // Whether an API request may be answered; sets `signed_ok` for one with a
  // valid signature. Otherwise the refusal is in `res`.
  bool admit_api_request(const httplib::Request& req, httplib::Response& res, bool& signed_ok) {
    // The settings are copied and the lock let go before oauth_problem runs, because that method
    // locks the same mutex.
    bool required = false;
    Revocation revoked = Revocation::none;
    {
      std::lock_guard<std::mutex> hold(lock);
      required = require_signatures;
      revoked = revocation;
    }
    // An unsigned request passes unless signatures are required. `signed_ok` is left as it was, so
    // the signed pages stay hidden from it.
    if (!req.has_param("oauth_signature")) {
      if (required) refuse(res, "signature_invalid");
      return !required;
    }
    // Goes before the signature check, so a revoked token is refused even when the signature is
    // right, and its nonce is not recorded. Requests with another token fall through to
    // oauth_problem.
    if (revoked != Revocation::none && req.has_param("oauth_token") &&
        req.get_param_value("oauth_token") == FakeOAuth::access_token) {
      // A revoked token shows up either as a 401 or as a failure document sent with a success
      // status, so a client has to recognise both.
      if (revoked == Revocation::token_rejected) {
        refuse(res, "token_rejected");
      } else {
        res.set_content("foo(" + fake_fail(98, "Invalid auth token").dump() + ")",
                        "application/json");
      }
      return false;
    }
    // A signature that is present is checked even when none is required, so a wrong one is refused
    // in either mode.
    const std::string problem =
        oauth_problem(req, FakeOAuth::access_token, FakeOAuth::access_secret);
    if (!problem.empty()) {
      refuse(res, problem);
      return false;
    }
    signed_ok = true;
    return true;
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  int listening = -1;  // the server's socket, once made
  // Atomic because providers, naps and waits read it on pool threads, partly without the lock.
  std::atomic<bool> stopping{false};

  // Guards the settings and records below as well as the scripts, collection and sign-in state
  // above. Mutable so that const getters and waits can lock it. Hooks and answer callbacks are
  // copied out and run without it, so they may call the service's own methods.
  mutable std::mutex lock;
  std::map<long long, FakePage> pages;
  std::map<long long, std::string> page_bodies;
  std::map<long long, FakeFile> page_files;
  // When set, a document goes out as "foo(...)" followed by `tail`; without the wrapping the tail
  // is not sent.
  bool jsonp = true;
  std::string tail;
  bool compression = true;
  std::optional<std::string> expected_text;
  std::function<void(long long)> search_hook;
  std::function<void(const std::string&)> request_hook;
  std::map<std::string, std::function<nlohmann::json(const Params&)>> methods;
  std::map<std::string, FakeFile> files;
  std::map<std::string, nlohmann::json> video_sizes, video_streams;
  std::map<std::string, FakeFile> method_files;
  // In order of arrival, with one entry for each GET, sign-in and refused requests included.
  std::vector<Received> log;
  // Held answers, released names and finished answers; changes are
  // announced on `changed`.
  mutable std::condition_variable changed;
  // Names stay here until reset(), so an answer that reaches its hold after the release does not
  // wait.
  std::set<std::string> released;
  // Answers waiting at this moment. reset() leaves it alone, because each waiting thread takes
  // itself off the count.
  std::size_t holding = 0;
  std::vector<std::string> finished;

  // The lock is let go before the announcement, so a woken waiter can take it at once.
  void note_finished(const std::string& target) {
    {
      std::lock_guard<std::mutex> hold(lock);
      finished.push_back(target);
    }
    changed.notify_all();
  }

  // Waits, in slices so a stopping service is noticed, until `name` is
  // released; gives up after 60 s.
  void wait_for_release(const std::string& name) {
    // wait_for gives up the lock while it sleeps, so other requests and release() can go on. The
    // count is announced first because wait_held() may be waiting for it.
    std::unique_lock<std::mutex> hold(lock);
    ++holding;
    changed.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping && !released.count(name) && std::chrono::steady_clock::now() < until)
      changed.wait_for(hold, std::chrono::milliseconds(50));
    --holding;
  }

  // Sleeps, but gives up when the service is being shut down.
  void nap(std::chrono::milliseconds d) const {
    // Slices of 10 ms bound how long shutdown waits for a sleeping answer. It must not be called
    // with the lock held, or all other requests would stand still too.
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void answer_search(const httplib::Request& req, httplib::Response& res, bool signed_ok) {
    long long page = 1;
    if (req.has_param("page")) page = std::stoll(req.get_param_value("page"));
    std::function<void(long long)> hook;
    {
      std::lock_guard<std::mutex> hold(lock);
      hook = search_hook;
    }
    // Runs without the lock and before the method is looked at, so other API methods trigger it
    // too, with page 1 if they name none.
    if (hook) hook(page);

    const std::string method = req.get_param_value("method");
    // A request without a method counts as a search.
    if (!method.empty() && method != "flickr.photos.search") {
      answer_method(req, method, res);
      return;
    }

    // The sources of a page are tried in a fixed order: scripted answer, page file, expected-text
    // check, raw body, collection, and last the signed or plain page. The lock stays held for the
    // later ones, as collection_answer and send_answer need it.
    std::unique_lock<std::mutex> hold(lock);
    if (auto scripted = next_scripted(page_scripts, page)) {
      // answer_with calls note_finished for an empty body, which takes the lock again, so holding
      // it here would deadlock.
      hold.unlock();
      answer_with(std::move(*scripted), req.target, res);
      return;
    }
    if (const auto file = page_files.find(page); file != page_files.end()) {
      // A copy, so the same file answers later requests for this page too; a scripted answer is
      // used up instead.
      FakeFile f = file->second;
      hold.unlock();
      answer_with(std::move(f), req.target, res);
      return;
    }
    if (expected_text) {
      // The last of the three keys that is present counts: a request with both text and user_id is
      // compared by its user_id. With none of them the text is "".
      std::string got;
      for (const char* key : {"text", "tags", "user_id"})
        if (req.has_param(key)) got = req.get_param_value(key);
      if (got != *expected_text) {
        const nlohmann::json fail = {
            {"stat", "fail"}, {"code", 3}, {"message", "unexpected search text: " + got}};
        res.set_content("foo(" + fail.dump() + ")", "application/json");
        return;
      }
    }
    if (const auto raw = page_bodies.find(page); raw != page_bodies.end()) {
      // Sent as given, with neither wrapping nor tail, so a test can send a malformed document.
      send_answer(res, raw->second);
      return;
    }
    // A collection that is set takes the place of `pages` and `signed_pages` for all page numbers;
    // an empty one counts as none.
    if (!collection.empty()) {
      const std::string text = collection_answer(req, page);
      send_answer(res, jsonp ? "foo(" + text + ")" + tail : text);
      return;
    }
    // A page that was not set is answered from a default-made FakePage, not with an error.
    FakePage p;
    if (const auto it = pages.find(page); it != pages.end()) p = it->second;
    // A signed request for a page without a signed version gets the plain one.
    if (const auto it = signed_pages.find(page); signed_ok && it != signed_pages.end())
      p = it->second;
    nlohmann::json doc = {{"photos",
                           {{"page", page},
                            {"pages", 0},
                            {"perpage", 500},
                            {"total", p.total},
                            {"photo", nlohmann::json::array()}}},
                          {"stat", "ok"}};
    for (const auto& photo : p.photos) doc["photos"]["photo"].push_back(photo);
    const std::string text = doc.dump();
    send_answer(res, jsonp ? "foo(" + text + ")" + tail : text);
  }

  void answer_method(const httplib::Request& req, const std::string& method,
                     httplib::Response& res) {
    // Copied out so that it runs without the lock and may itself change the service. The order is
    // method file, callback, the two built-in video methods, and last a failure for an unknown
    // method.
    std::function<nlohmann::json(const Params&)> answer;
    {
      std::unique_lock<std::mutex> hold(lock);
      if (const auto file = method_files.find(method); file != method_files.end()) {
        FakeFile f = file->second;
        hold.unlock();
        answer_with(std::move(f), req.target, res);
        return;
      }
      if (const auto it = methods.find(method); it != methods.end()) answer = it->second;
    }
    Params params;
    // If a parameter is repeated, the last value stays in the map.
    for (const auto& [key, value] : req.params) params[key] = value;
    nlohmann::json doc;
    if (answer) {
      doc = answer(params);
    } else if (method == "flickr.photos.getSizes" || method == "flickr.video.getStreamInfo") {
      std::lock_guard<std::mutex> hold(lock);
      const auto& answers = method == "flickr.photos.getSizes" ? video_sizes : video_streams;
      // A request without photo_id is looked up under the empty id, which operator[] creates in
      // the local map.
      const auto it = answers.find(params["photo_id"]);
      doc = it != answers.end() ? it->second : fake_fail(1, "Photo not found");
    } else {
      doc = fake_fail(112, "Method \"" + method + "\" not found");
    }
    // Locked again because `jsonp`, `tail` and, in send_answer, `compression` are read here.
    std::lock_guard<std::mutex> hold(lock);
    send_answer(res, jsonp ? "foo(" + doc.dump() + ")" + tail : doc.dump());
  }

  // Called with `lock` held.
  void send_answer(httplib::Response& res, std::string body) const {
    if (compression) {
      // Leaves the library free to compress the body if the client accepts that.
      res.set_content(body, "application/json");
      return;
    }
    // The server never compresses a body given by a provider of known length.
    auto shared = std::make_shared<std::string>(std::move(body));
    // The library calls the provider again with a growing offset until the announced length is
    // sent, which is after this method has returned; the shared pointer keeps the text alive until
    // then.
    res.set_content_provider(shared->size(), "application/json",
                             [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t n = std::min(kPiece, shared->size() - offset);
                               return sink.write(shared->data() + offset, n);
                             });
  }

  // The target includes the query, so "/a.jpg" and "/a.jpg?s=1" are different files.
  void answer_file(const std::string& target, httplib::Response& res) {
    FakeFile f;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (auto scripted = next_scripted(scripts, target)) {
        f = std::move(*scripted);
      } else if (const auto it = files.find(target); it != files.end()) {
        // Copied under the lock, so a test may replace or remove the entry while this answer is
        // being sent.
        f = it->second;
      } else {
        res.status = 404;
        res.set_content("not found: " + target, "text/plain");
        return;
      }
    }
    // Waits outside the block above, because wait_for_release takes the lock itself. Only file
    // answers are held; pages and methods go straight to answer_with.
    if (!f.hold.empty()) wait_for_release(f.hold);
    answer_with(std::move(f), target, res);
  }

  void answer_with(FakeFile f, const std::string& target, httplib::Response& res) {
    // Set before any branch, so redirects carry the headers too.
    for (const auto& [name, value] : f.headers) res.set_header(name, value);
    if (f.reset) {
      // The reset comes from the second server, to which the client is sent; it sees the broken
      // connection only if it follows the redirect.
      res.set_redirect(resetter.base() + "/reset", 302);
      return;
    }
    if (!f.redirect_to.empty()) {
      // Integer division keeps any status from 300 to 399, such as 307; anything else, such as
      // 200, becomes 302.
      res.set_redirect(f.redirect_to, f.status / 100 == 3 ? f.status : 302);
      return;
    }
    res.status = f.status;
    if (f.endless) {
      // Sent in chunks without a length. Such an answer is not entered in `finished`, even when it
      // reaches the bound.
      const std::uint32_t seed = seed_of(target);
      res.set_chunked_content_provider(f.content_type,
                                       [this, seed](std::size_t offset, httplib::DataSink& sink) {
                                         // A terabyte is endless for any test; the bound only keeps
                                         // the loop finite should a client never stop reading.
                                         if (stopping || offset >= (std::size_t{1} << 40)) {
                                           sink.done();
                                           return true;
                                         }
                                         std::string piece(kPiece, '\0');
                                         fill_bytes(seed, offset, piece.data(), kPiece);
                                         return sink.write(piece.data(), kPiece);
                                       });
      return;
    }
    auto body = std::make_shared<std::string>();
    std::size_t size = f.size;
    if (f.body) {
      *body = *f.body;
      // A given body decides the length, and the file's own `size` is then ignored.
      size = body->size();
    }
    if (size == 0) {  // a provider of length 0 would never finish the answer
      res.set_content("", f.content_type);
      // No provider will run for an empty answer, so it is recorded as finished here.
      note_finished(target);
      return;
    }
    const std::uint32_t seed = seed_of(target);
    // The provider runs once for each piece and is kept as a copyable function, so what it must
    // remember between calls lives behind shared pointers.
    auto midway_called = std::make_shared<bool>(false);
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        size, f.content_type,
        [this, f, body, size, seed, midway_called, stalled, target](std::size_t offset, std::size_t,
                                                                    httplib::DataSink& sink) {
          if (stopping) return false;
          // Returning false makes the library drop the connection, so the client gets fewer bytes
          // than the length promised. A cut at 0 sends no body at all, and one at or beyond the
          // size has no effect.
          if (f.cut_at && offset >= *f.cut_at) return false;
          // The stall happens once, after which the body goes on from the same offset.
          if (f.stall_at && !*stalled && offset >= *f.stall_at) {
            *stalled = true;
            nap(f.stall_for);
            if (stopping) return false;
          }
          // The callback runs on the server's thread without the lock, after the first half has
          // been written and before any byte of the second.
          if (f.midway && !*midway_called && offset >= size / 2) {
            *midway_called = true;
            f.midway();
          }
          // With 200000 bytes and a cut at 100000, the first piece has 65536 bytes, the second is
          // shortened to 34464, and the next call finds the offset at the cut.
          std::size_t n = std::min(kPiece, size - offset);
          // Pieces end exactly at the cut, stall and midway points.
          for (const auto& mark : {f.cut_at, f.stall_at,
                                   f.midway ? std::optional<std::size_t>(size / 2) : std::nullopt})
            if (mark && *mark > offset) n = std::min(n, *mark - offset);
          // The delay falls between pieces, so the first one is not held up.
          if (f.piece_delay.count() > 0 && offset > 0) nap(f.piece_delay);
          bool written;
          // An empty body here means a generated one, as a given body of length 0 was answered
          // above. Only one piece is in memory at a time, so large files cost little.
          if (body->empty() && size > 0) {
            std::string piece(n, '\0');
            fill_bytes(seed, offset, piece.data(), n);
            written = sink.write(piece.data(), n);
          } else {
            written = sink.write(body->data() + offset, n);
          }
          // Recorded when the last byte has been handed over, which does not mean that the client
          // has read it. An answer that was cut is not recorded.
          if (written && offset + n == size) note_finished(target);
          return written;
        });
  }
};

// The order matters: handlers and socket options are set before binding, the backlog is widened
// while no client is being served, and the accept thread starts last.
FakeService::FakeService(int port) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.resetter.set_script(&RawServer::reset_on_close);
  // Every open connection holds a thread of the pool: a client with several
  // transfers in flight, besides its connection for the search pages, must
  // not be kept waiting for one.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The library closes a connection after a limited number of requests; the high limit keeps it
  // from doing so in the middle of a test.
  s.server.set_keep_alive_max_count(100000);
  s.server.set_tcp_nodelay(true);      // headers and body go in separate writes
  s.server.set_keep_alive_timeout(1);  // an idle connection delays stop() this long
  s.server.Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> hold(s.lock);
        // Logged before the hook runs, so a hook that calls received() finds its own request
        // there.
        s.log.push_back({req.target, req.get_header_value("Accept-Encoding"),
                         req.get_header_value("User-Agent")});
        hook = s.request_hook;
      }
      if (hook) hook(req.target);
    }
    if (req.path.rfind(kOAuthPath, 0) == 0) {
      s.answer_oauth(req, res);
    } else if (req.path == kSearchPath) {
      bool signed_ok = false;
      if (s.admit_api_request(req, res, signed_ok)) s.answer_search(req, res, signed_ok);
    } else {
      s.answer_file(req.target, res);
    }
  });
  s.server.set_socket_options([&s](socket_t sock) {
    // A custom callback replaces the library's defaults, so they are applied here by hand.
    httplib::default_socket_options(sock);
    s.listening = sock;
  });
  if (port == 0) {
    // Port 0 asks for any free port. bind_to_port only tells whether it succeeded, so its result
    // is turned into a port number or -1 for the check below.
    s.port = s.server.bind_to_any_port("127.0.0.1");
  } else {
    s.port = s.server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (s.port <= 0) throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  // The library listens with a backlog of 5: a client opening 8 connections
  // at once on a busy machine has some of them dropped and tried again a
  // second later, which no real service would do. Listening again on a
  // listening socket only widens its backlog.
  if (s.listening >= 0) ::listen(s.listening, SOMAXCONN);
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() does nothing to a server whose accept loop has not begun, so the
  // destructor could hang if it came too soon: wait for the loop here.
  for (int k = 0; k < 5000 && !s.server.is_running(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s.server.is_running()) {
    s.server.stop();
    s.thread.detach();
    throw std::runtime_error("fake service: the server did not start");
  }
}

FakeService::~FakeService() {
  // Set first, so that held, stalled and endless answers give up; otherwise the join could wait
  // for them, up to 60 seconds for a held one. The thread must have ended before Impl is
  // destroyed.
  impl_->stopping = true;
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Changes the shared settings and does not restore them. The text "{farm}" is stored as it stands,
// not filled in here.
void FakeService::use_as_service() const {
  settings().api_base = base();
  settings().web_base = base();
  settings().static_base = base() + "/farm{farm}";
}

// Brings the state back to the initial values in Impl, while the server, its port and its open
// connections stay. A new setting needs a line here as well, or it leaks from one test into the
// next.
void FakeService::reset() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->pages.clear();
  impl_->page_bodies.clear();
  impl_->page_files.clear();
  impl_->jsonp = true;
  impl_->tail.clear();
  impl_->compression = true;
  impl_->expected_text.reset();
  impl_->search_hook = nullptr;
  impl_->request_hook = nullptr;
  impl_->methods.clear();
  impl_->files.clear();
  impl_->video_sizes.clear();
  impl_->video_streams.clear();
  impl_->method_files.clear();
  impl_->log.clear();
  impl_->scripts.clear();
  impl_->page_scripts.clear();
  impl_->collection.clear();
  impl_->shuffled.clear();
  impl_->cap = 4000;
  impl_->released.clear();
  impl_->finished.clear();
  impl_->require_signatures = false;
  impl_->revocation = Revocation::none;
  impl_->signed_pages.clear();
  impl_->nonces.clear();
}

// Concerns API requests only; files are served without a signature, and the token steps of the
// sign-in demand one in either mode.
void FakeService::require_signatures(bool on) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->require_signatures = on;
}

// Passing Revocation::none makes the token valid again.
void FakeService::revoke_token(Revocation how) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->revocation = how;
}

void FakeService::set_signed_page(long long page, FakePage p) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->signed_pages[page] = std::move(p);
}

// Adds to the end of the queue, so a second call for the same target follows the first instead of
// replacing it.
void FakeService::script(const std::string& target, std::vector<FakeFile> answers) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  auto& q = impl_->scripts[target];
  for (auto& a : answers) q.push_back(std::move(a));
}

void FakeService::script_page(long long page, std::vector<FakeFile> answers) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  auto& q = impl_->page_scripts[page];
  for (auto& a : answers) q.push_back(std::move(a));
}

void FakeService::set_collection(std::vector<nlohmann::json> photos, long long cap) {
  // collection_answer relies on this order for both date sorts. Photos with equal times keep the
  // order in which they were given.
  std::stable_sort(
      photos.begin(), photos.end(),
      [](const nlohmann::json& a, const nlohmann::json& b) { return upload_of(a) < upload_of(b); });
  std::vector<std::size_t> shuffled(photos.size());
  for (std::size_t k = 0; k < shuffled.size(); ++k) shuffled[k] = k;
  // Sorts the indices by a fixed scrambled key, so the order looks random but is the same in each
  // run. With a 64-bit size_t, indices 0 to 3 have the keys 0, 427799, 855598 and 283394, which
  // gives the order 0, 3, 1, 2.
  std::stable_sort(shuffled.begin(), shuffled.end(), [](std::size_t a, std::size_t b) {
    return (a * 2654435761u) % 1000003 < (b * 2654435761u) % 1000003;
  });
  // The sorting is done before the lock is taken, and the three values change together, so a
  // request sees either the old collection or the new one.
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->collection = std::move(photos);
  impl_->shuffled = std::move(shuffled);
  impl_->cap = cap;
}

// May be called before any request has reached its hold; the name is remembered until reset().
void FakeService::release(const std::string& name) {
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->released.insert(name);
  }
  impl_->changed.notify_all();
}

// Counts the answers waiting now, whatever name they wait for. Returns false if the time runs out
// first.
bool FakeService::wait_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(impl_->lock);
  return impl_->changed.wait_for(hold, timeout, [&] { return impl_->holding >= count; });
}

// An earlier finished answer for the same target satisfies it at once, since only reset() empties
// the list.
bool FakeService::wait_finished(const std::string& target,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(impl_->lock);
  return impl_->changed.wait_for(hold, timeout, [&] {
    return std::find(impl_->finished.begin(), impl_->finished.end(), target) !=
           impl_->finished.end();
  });
}

std::vector<std::string> FakeService::finished() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->finished;
}

void FakeService::set_page(long long page, FakePage p) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->pages[page] = std::move(p);
}

void FakeService::set_page_body(long long page, std::string body) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->page_bodies[page] = std::move(body);
}

// Answers each request for the page until it is replaced, unlike script_page, whose answers are
// used up.
void FakeService::set_page_file(long long page, FakeFile file) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->page_files[page] = std::move(file);
}

void FakeService::set_jsonp(bool wrap, std::string tail) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->jsonp = wrap;
  impl_->tail = std::move(tail);
}

void FakeService::set_compression(bool on) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->compression = on;
}

// The search is answered with a failure document if its text, tags or user_id differs from this.
void FakeService::expect_search_text(std::string text) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->expected_text = std::move(text);
}

// Goes before the built-in answers for the two video methods, but after a file set with
// set_method_file.
void FakeService::set_method(const std::string& method,
                             std::function<nlohmann::json(const Params&)> answer) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->methods[method] = std::move(answer);
}

// Registers what a client needs to find and fetch one video: the answers of the two video methods
// and the files their URLs lead to.
void FakeService::add_video(const std::string& id, FakeVideo video) {
  const std::string page = url("/photos/example/" + id + "/");
  // The stills give numbers for width and height, while the player entry below gives text, so a
  // reader of the list meets both forms.
  const auto still = [&](const char* label, int width, int height, const char* suffix,
                         const std::string& secret) {
    return nlohmann::json{{"label", label},
                          {"width", width},
                          {"height", height},
                          {"source", url("/farm1/srv/" + id + "_" + secret + suffix + ".jpg")},
                          {"url", page + "sizes/"},
                          {"media", "photo"}};
  };
  nlohmann::json sizes =
      nlohmann::json::array({still("Square", 75, 75, "_s", video.secret),
                             still("Medium", 500, 281, "", video.secret),
                             still("Original", 1280, 720, "_o", video.original_secret),
                             {{"label", "Video Player"},
                              {"width", "640"},
                              {"height", "360"},
                              {"source", url("/apps/video/stewart.swf?v=1&photo_id=" + id +
                                             "&photo_secret=" + video.secret)},
                              {"url", page},
                              {"media", "video"}}});
  for (auto& size : video.sizes) {
    // The original is addressed with its own secret, as the "Original" still above is.
    const std::string& secret = size.play == "orig" ? video.original_secret : video.secret;
    // A listed size leads to its file through a redirect. For id "7", play "720p" and secret
    // "abc", "/photos/example/7/play/720p/abc/" redirects to
    // "/video/7/abc/720p.mp4?s=signed7720p", whose query is part of the key in `files`.
    const std::string play = "/photos/example/" + id + "/play/" + size.play + "/" + secret + "/";
    const std::string cdn =
        "/video/" + id + "/" + secret + "/" + size.play + ".mp4?s=signed" + id + size.play;
    FakeFile redirect;
    redirect.status = 302;
    redirect.redirect_to = url(cdn);
    add_file(play, std::move(redirect));
    add_file(cdn, std::move(size.file));
    sizes.push_back({{"label", size.label},
                     {"width", size.width},
                     {"height", size.height},
                     {"source", url(play)},
                     {"url", page},
                     {"media", "video"}});
  }
  nlohmann::json streams = nlohmann::json::array();
  for (auto& [type, file] : video.streams) {
    // The type is part of the target, so types must differ within one video; a second stream of
    // the same type would replace the first file.
    const std::string target = "/stream/" + id + "/" + type;
    add_file(target, std::move(file));
    streams.push_back({{"type", type}, {"_content", url(target)}});
  }
  // Taken only now, because add_file above locks the same mutex for each file.
  std::lock_guard<std::mutex> hold(impl_->lock);
  // A video without sizes gets a failure document instead of a list of stills, and one without
  // streams likewise below; each method can fail while the other works.
  impl_->video_sizes[id] =
      video.sizes.empty()
          ? fake_fail(1, "Photo not found")
          : nlohmann::json{
                {"sizes",
                 {{"canblog", 0}, {"canprint", 0}, {"candownload", 1}, {"size", std::move(sizes)}}},
                {"stat", "ok"}};
  impl_->video_streams[id] =
      streams.empty() ? fake_fail(1, "Video not found")
                      : nlohmann::json{{"streams", {{"stream", streams}}}, {"stat", "ok"}};
}

// Goes before a callback for the same method and is sent as given, without wrapping.
void FakeService::set_method_file(const std::string& method, FakeFile file) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->method_files[method] = std::move(file);
}

// Runs on the server's thread before the answer is chosen, so it can change the page about to be
// sent, and the answer waits until it returns.
void FakeService::on_search(std::function<void(long long)> hook) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->search_hook = std::move(hook);
}

void FakeService::on_request(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->request_hook = std::move(hook);
}

void FakeService::add_file(const std::string& target, FakeFile file) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->files[target] = std::move(file);
}

void FakeService::add_image(const std::string& target, std::size_t size) {
  FakeFile f;
  f.size = size;
  // Small bodies are made once here rather than on every request.
  if (size <= 4 * 1024 * 1024) f.body = image_bytes(target, size);
  add_file(target, std::move(f));
}

// Gives exactly what the server sends for an image at this target, so a test can compare a
// download with it. A smaller size gives the beginning of a larger one.
std::string FakeService::image_bytes(const std::string& target, std::size_t size) {
  std::string out(size, '\0');
  fill_bytes(seed_of(target), 0, out.data(), size);
  return out;
}

std::string FakeService::video_bytes(const std::string& target, std::size_t size) {
  std::string out = image_bytes(target, size);
  // Overwrites the JPEG start with the ftyp box. The minimum on both sides keeps the length at
  // `size` even when that is below the 16 bytes of the box.
  out.replace(0, std::min(size, sizeof kVideoStart), kVideoStart,
              std::min(size, sizeof kVideoStart));
  return out;
}

void FakeService::add_video_file(const std::string& target, std::size_t size) {
  FakeFile f;
  // The body is stored in full, because the generator in the provider would begin it as a JPEG.
  f.body = video_bytes(target, size);
  f.content_type = "video/mp4";
  add_file(target, std::move(f));
}

std::vector<Received> FakeService::received() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->log;
}

std::vector<std::string> FakeService::targets() const {
  std::vector<std::string> out;
  for (const auto& r : received()) out.push_back(r.target);
  return out;
}

// Whatever is not an API request counts here, sign-in requests included.
std::vector<std::string> FakeService::file_targets() const {
  std::vector<std::string> out;
  for (const auto& r : received())
    if (r.target.rfind(kSearchPath, 0) != 0) out.push_back(r.target);
  return out;
}

std::vector<std::string> FakeService::search_targets() const {
  std::vector<std::string> out;
  for (const auto& r : received())
    if (r.target.rfind(kSearchPath, 0) == 0) out.push_back(r.target);
  return out;
}

std::vector<long long> FakeService::pages_requested() const {
  std::vector<long long> out;
  for (const auto& t : search_targets()) {
    // Looks for "&page=", which "&per_page=" does not match, so the parameter must not be the
    // first in the query. std::stoll stops at the next "&", so "&page=3&sort=x" gives 3. Without
    // the parameter it is page 1, as in answer_search.
    const auto at = t.rfind("&page=");
    out.push_back(at == std::string::npos ? 1 : std::stoll(t.substr(at + 6)));
  }
  return out;
}

// Leaves the list of finished answers alone; that one goes with reset().
void FakeService::clear_log() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->log.clear();
}

std::vector<nlohmann::json> spread_photos(long long n, long long first_upload,
                                          long long last_upload, long long first_id) {
  std::vector<nlohmann::json> out;
  out.reserve(static_cast<std::size_t>(std::max(0LL, n)));
  // Spreads the times evenly with both ends included: 5 photos from 1000 to 2000 have a step of
  // 250 and get 1000, 1250, 1500, 1750 and 2000. A single photo gets the first time, and n of 0 or
  // less gives an empty list.
  const long double step =
      n > 1 ? static_cast<long double>(last_upload - first_upload) / (n - 1) : 0;
  for (long long k = 0; k < n; ++k) {
    const long long when = first_upload + static_cast<long long>(step * k);
    out.push_back(fake_photo(std::to_string(first_id + k), {{"dateupload", std::to_string(when)}}));
  }
  return out;
}

nlohmann::json fake_list(const std::string& key, const std::vector<nlohmann::json>& photos,
                         nlohmann::json extra) {
  nlohmann::json list = {{"page", 1},
                         {"pages", 1},
                         {"perpage", 500},
                         {"total", std::to_string(photos.size())},
                         {"photo", photos}};
  // Members in `extra` replace those above or are added, so a test can claim more pages or another
  // total than the list holds.
  for (auto it = extra.begin(); it != extra.end(); ++it) list[it.key()] = it.value();
  return {{key, list}, {"stat", "ok"}};
}

Session fake_session() {
  return {FakeOAuth::access_token, FakeOAuth::access_secret, FakeOAuth::nsid, FakeOAuth::username,
          FakeOAuth::fullname};
}

// Gives the client the same keys and tokens that oauth_problem checks against, so its signed
// requests are accepted without the sign-in steps. The settings and the session stay changed
// afterwards.
void sign_in_to_fake() {
  settings().api_st = FakeOAuth::consumer_key;
  settings().api_secret = FakeOAuth::consumer_secret;
  set_current_session(fake_session());
}

nlohmann::json fake_fail(int code, const std::string& message) {
  return {{"stat", "fail"}, {"code", code}, {"message", message}};
}

nlohmann::json fake_photo(const std::string& id, nlohmann::json members) {
  nlohmann::json p = {{"id", id}, {"farm", 1}, {"server", "srv"}, {"secret", "sec" + id}};
  // The given members win over the defaults, the id included. A null value is stored as null and
  // does not remove the member.
  for (auto it = members.begin(); it != members.end(); ++it) p[it.key()] = it.value();
  return p;
}

nlohmann::json fake_licenses() {
  const std::pair<const char*, const char*> rows[] = {
      {"All Rights Reserved", ""},
      {"Attribution-NonCommercial-ShareAlike License",
       "https://creativecommons.org/licenses/by-nc-sa/2.0/"},
      {"Attribution-NonCommercial License", "https://creativecommons.org/licenses/by-nc/2.0/"},
      {"Attribution-NonCommercial-NoDerivs License",
       "https://creativecommons.org/licenses/by-nc-nd/2.0/"},
      {"Attribution License", "https://creativecommons.org/licenses/by/2.0/"},
      {"Attribution-NoDerivs License", "https://creativecommons.org/licenses/by-nd/2.0/"},
      {"Attribution-ShareAlike License", "https://creativecommons.org/licenses/by-sa/2.0/"},
      {"No known copyright restrictions", "https://www.flickr.com/commons/usage/"},
      {"United States Government Work", "http://www.usa.gov/copyright.shtml"},
      {"Public Domain Dedication (CC0)", "https://creativecommons.org/publicdomain/zero/1.0/"},
      {"Public Domain Mark", "https://creativecommons.org/publicdomain/mark/1.0/"},
  };
  nlohmann::json list = nlohmann::json::array();
  int id = 0;
  // The ids are the positions in the table, starting at 0, so the order of the rows must stay. The
  // "4" in fake_described_photo is the Attribution License.
  for (const auto& [name, url] : rows) list.push_back({{"id", id++}, {"name", name}, {"url", url}});
  return {{"licenses", {{"license", list}}}, {"stat", "ok"}};
}

// A photo with the extra fields of a full description, many of them numbers given as text.
// pathalias is null, so readers must cope with a member that is present but has no value.
nlohmann::json fake_described_photo(const std::string& id, nlohmann::json members) {
  nlohmann::json p = fake_photo(id, {{"title", "photo " + id},
                                     {"description", {{"_content", ""}}},
                                     {"owner", "12345678@N00"},
                                     {"ownername", "owner"},
                                     {"license", "4"},
                                     {"dateupload", "1381061206"},
                                     {"datetaken", "2013-10-06 14:06:41"},
                                     {"datetakengranularity", "0"},
                                     {"lastupdate", "1381067365"},
                                     {"latitude", 45.807258},
                                     {"longitude", 15.967599},
                                     {"accuracy", "11"},
                                     {"tags", ""},
                                     {"machine_tags", ""},
                                     {"views", "0"},
                                     {"media", "photo"},
                                     {"pathalias", nullptr},
                                     {"originalformat", "jpg"},
                                     {"o_width", "2120"},
                                     {"o_height", "1413"}});
  for (auto it = members.begin(); it != members.end(); ++it) p[it.key()] = it.value();
  return p;
}

}  // namespace quillaby::test
