// Hostile services and inputs: transfers that go wrong in the ways a server
// can make them go wrong, a self-signed HTTPS service, file names and answers
// made to hurt, folders and stores that cannot be used. Each must end in a
// report or a skip, leave no file and no temporary behind, write nothing
// outside the search's folder, and let the next photo go on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/settings.h"
#include "download/process.h"
#include "download/save.h"
#include "dupstore/store.h"
#include "fake_service.h"
#include "net/http.h"
#include "recording_gui.h"
#include "search/page_loop.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::fake_photo;
using test::FakeFile;
using test::FakePage;
using test::FakeService;
using test::RecordingGui;

// The tests play a bad server, a bad answer or a bad disk against the search and download code,
// then compare the gui's reports, the requests that arrived and the file tree with what is
// expected. Well-formed HTTP comes from a FakeService, and raw socket behaviour, such as resets,
// from a RawServer; both live for the whole suite and are reset for each test and table row. In
// page_of_two() the bad photo stands first and an ordinary one second, so the second file proves
// that the search went on.
constexpr std::uint64_t kLimit = 1024 * 1024;  // both size limits, in these tests

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string read_all(const std::string& path) {
  // A missing file reads as empty, so comparing with expected bytes also catches a file that was
  // not saved.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path under `root`, relative to it, hidden names included.
std::set<std::string> tree(const fs::path& root) {
  // fs::relative resolves links, so a symlink is entered under the path it points to and merges
  // with its target in the set.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// A server on 127.0.0.1 that reads a request's head and then does whatever
// the test's script does with the socket: an answer without a length, a
// connection reset. Connections are served one at a time.
class RawServer {
 public:
  using Script = std::function<void(int fd)>;

  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the kernel picks a free one at bind, and getsockname writes
    // it back into addr.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    // Started last, in the body, because serve() uses fd_ and members that are declared after
    // thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // serve() looks at the flag at least every 50 ms while it waits for a connection. The join
    // comes before the close, so the thread does not poll a descriptor that is gone or given out
    // again.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_script(Script s) {
    // serve() copies the script on its own thread, so the swap needs the lock. The count starts
    // again at 0 and so belongs to the new script.
    std::lock_guard<std::mutex> hold(lock_);
    script_ = std::move(s);
    requests_ = 0;
  }
  int requests() const { return requests_; }

  static void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // Without MSG_NOSIGNAL a client that hung up would raise SIGPIPE and end the whole test
      // program. send may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away
      sent += static_cast<std::size_t>(n);
    }
  }
  // The close that follows the script sends a reset instead of an end.
  static void reset_on_close(int fd) {
    // Lingering switched on with a time of 0: close drops unsent data and sends RST.
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request must be read before the close: closing a socket with unread input sends a
      // reset, which would spoil the answers meant to end normally.
      read_head(c);
      // Counted before the script answers, so a test whose request has returned sees it in
      // requests().
      ++requests_;
      Script script;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Copied and then run without the lock, so set_script() does not wait for a running
        // script. With no script the connection is just closed.
        script = script_;
      }
      if (script) script(c);
      ::close(c);
    }
  }
  // Up to the blank line ending the head; gives up after 2 s or 64 KiB.
  static void read_head(int c) {
    std::string head;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // This flag and the count below are used by both the test's thread and the server's, without the
  // lock, so they are atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex lock_;
  Script script_;
};

// A 200 answer of `n` generated bytes; with `announce` its length is sent,
// without it the end of the connection ends the body.
RawServer::Script plain_answer(std::size_t n, bool announce) {
  // Captured by value, because the script runs after this function has returned.
  return [n, announce](int fd) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n";
    if (announce) head += "Content-Length: " + std::to_string(n) + "\r\n";
    // image_bytes() gives the same bytes for the same name and length, so a test can build the
    // expected body with the same call.
    RawServer::send_all(fd, head + "\r\n" + FakeService::image_bytes("/raw", n));
  };
}

// Announces `announced` bytes, sends `sent` of them and resets the connection.
RawServer::Script reset_after(std::size_t sent, std::size_t announced) {
  return [sent, announced](int fd) {
    // 0 announced bytes mean no answer at all, only the reset.
    if (announced > 0) {
      RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                  std::to_string(announced) + "\r\n\r\n" +
                                  FakeService::image_bytes("/raw", sent));
      // A reset can throw away bytes the client has not read yet, so it gets 50 ms to take them
      // and the failure falls in the middle of the body.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    RawServer::reset_on_close(fd);
  };
}

// Writes a self-signed certificate for 127.0.0.1 (also named in its subject
// alternative names, so nothing but the trust is missing) and its key.
void make_self_signed(const std::string& cert_path, const std::string& key_path) {
  // The unique_ptrs free the OpenSSL objects also when an ASSERT leaves early. Such an ASSERT ends
  // only this function; the caller notices through tls.is_valid().
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  ASSERT_TRUE(cert);
  // The stored value is one less than the version: 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to a day from now, so the dates are no reason for refusal.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes it self-signed together with the signature
  // below by its own key. The name must be complete by now because it is copied here.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  ASSERT_NE(san, nullptr);
  // Adds a copy, so san is still ours to free.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signed last, since the signature covers all the fields set above. The return value is the
  // signature's length, so success is greater than 0.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  // fclose runs when the function returns, so both files are complete before the server loads
  // them.
  std::unique_ptr<FILE, int (*)(FILE*)> c(std::fopen(cert_path.c_str(), "w"), std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> k(std::fopen(key_path.c_str(), "w"), std::fclose);
  ASSERT_TRUE(c && k);
  ASSERT_EQ(PEM_write_X509(c.get(), cert.get()), 1);
  ASSERT_EQ(PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

// Searches on the test's thread against a shared fake service. The download
// folder is root/dl/ and the search's folder root/dl/s, so whatever lands in
// root or root/dl beside it was written outside the search's folder.
class HostileTest : public ::testing::Test {
 protected:
  // One pair of servers for the whole suite; SetUp clears their state so that no test sees
  // another's answers.
  static void SetUpTestSuite() {
    shared_service = new FakeService();
    shared_raw = new RawServer();
  }
  static void TearDownTestSuite() {
    delete shared_raw;
    delete shared_service;
    shared_raw = nullptr;
    shared_service = nullptr;
  }

  void SetUp() override {
    service.reset();
    raw.set_script(nullptr);
    setting_from_file("/nonexistent/setting.ini", gui);
    static std::atomic<int> serial{0};
    root = fs::temp_directory_path() /
           ("qb-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(root);
    fs::create_directories(root / "dl");
    Settings& s = settings();
    s.local_folder = (root / "dl").string() + "/";
    s.make_folder = 1;
    // A recognisable value: the tests look for it in error texts, where **** must stand instead.
    s.api_st = "SECRETKEY";
    s.page_wait = 0.0;
    s._o = 1;
    service.use_as_service();
    set_transfer_timeouts({std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)});
    set_transfer_limits({kLimit, kLimit});
    run_state().main_loop = true;
    gui.set_mode(Mode::search);
    // Drops what the set-up itself may have reported, so counts start at 0.
    gui.clear();
  }
  void TearDown() override {
    // Timeouts, limits, store options and the loop flag belong to the process, not the fixture,
    // and would otherwise reach the next test.
    set_transfer_timeouts(Timeouts{});
    set_transfer_limits(SizeLimits{});
    store_options() = StoreOptions{};
    run_state().main_loop = true;
    fs::remove_all(root);
  }

  // A fresh start for the next row of a table.
  void next_row() {
    // Settings other than api_base, and the transfer limits, carry over from row to row, so a test
    // that varies one sets it in each round.
    service.reset();
    raw.set_script(nullptr);
    gui.clear();
    // Only dl is emptied; a file written beside it stays and fails the expect_tree() of the row.
    fs::remove_all(root / "dl");
    fs::create_directories(root / "dl");
    settings().api_base = service.base();
  }

  void run() { flicker_main_loop("s", "s", gui); }
  std::string folder() const { return (root / "dl" / "s").string(); }
  std::string in_folder(const std::string& name) const { return folder() + "/" + name; }

  // A page whose first photo carries `first` and whose second is an
  // ordinary photo with a 6000-byte url_o.
  void page_of_two(json first) {
    service.add_image("/img/2_o.jpg", 6000);
    FakePage page;
    page.total = 2;
    page.photos = {std::move(first), fake_photo("2", {{"url_o", service.url("/img/2_o.jpg")}})};
    service.set_page(1, page);
  }
  // The second photo of page_of_two was saved whole.
  void expect_second_saved() {
    // EXPECT_TRUE on the comparison keeps 6000 bytes of picture out of a failure message.
    EXPECT_TRUE(read_all(in_folder("2_o.jpg")) == FakeService::image_bytes("/img/2_o.jpg", 6000));
  }
  // Each of page_of_two's photos was fetched and its saving reported, and
  // the search went through both.
  void expect_each_save_reported(int other_reports) {
    // One report for each photo, on top of those the caller expects for other causes. The count
    // line still says 2, since it counts fetched photos, saved or not.
    EXPECT_EQ(gui.error_reports(), other_reports + 2);
    EXPECT_EQ(service.file_targets(), (std::vector<std::string>{"/img/1_o.jpg", "/img/2_o.jpg"}));
    EXPECT_TRUE(gui.has_line("取得画像数2"));
  }
  // Exactly these files, in the search's folder and nowhere else.
  void expect_tree(std::set<std::string> files) {
    // The search's folder itself must exist even when no file is expected; tests where it cannot
    // be made compare tree() directly.
    std::set<std::string> want = {"dl", "dl/s"};
    for (const auto& f : files) want.insert("dl/s/" + f);
    EXPECT_EQ(tree(root), want);
  }

  static FakeService* shared_service;
  static RawServer* shared_raw;
  // Bound when the fixture object is made, which gtest does for each test after SetUpTestSuite, so
  // the pointers are set by then.
  FakeService& service = *shared_service;
  RawServer& raw = *shared_raw;
  RecordingGui gui;
  fs::path root;
};

FakeService* HostileTest::shared_service = nullptr;
RawServer* HostileTest::shared_raw = nullptr;

// ---------------------------------------------------------------- transfers

TEST_F(HostileTest, HostileTransferCostsOnlyItsOwnPhoto) {
  struct Row {
    std::string label;
    // Prepares the hostile answer and returns its address.
    std::function<std::string()> setup;
    std::vector<std::string> error_parts;
  };
  // The setup functions below keep a reference to this helper, so it has to live as long as rows.
  const auto file = [this](const std::string& target, FakeFile f) {
    service.add_file(target, std::move(f));
    return service.url(target);
  };
  const auto without_location = [&](int status) {
    // status is captured by value because it is gone when setup runs; the body is over 20,000
    // bytes long, so it cannot be dropped for being small.
    return Row{"status " + std::to_string(status) + " without Location",
               [&file, status] {
                 FakeFile f;
                 f.status = status;
                 f.body = "<html>" + std::string(20000, 'm') + "</html>";
                 f.content_type = "text/html";
                 return file("/img/moved.jpg", f);
               },
               {"HTTP status " + std::to_string(status)}};
  };
  std::vector<Row> rows = {
      {"connection reset mid-body",
       [this] {
         raw.set_script(reset_after(100000, 300000));
         return raw.base() + "/img/reset.jpg";
       },
       {"reset"}},
      {"connection reset before the answer",
       [this] {
         raw.set_script(reset_after(0, 0));
         return raw.base() + "/img/reset.jpg";
       },
       {}},
      {"redirect loop /a -> /b -> /a",
       [&file, this] {
         // One redirect gives a full address and the other only a path, so both forms are followed
         // in the loop.
         FakeFile a, b;
         a.redirect_to = service.url("/loop/b.jpg");
         b.redirect_to = "/loop/a.jpg";
         file("/loop/b.jpg", b);
         return file("/loop/a.jpg", a);
       },
       {"redirects"}},
      {"redirect to itself",
       [&file] {
         FakeFile self;
         self.status = 307;
         self.redirect_to = "/loop/self.jpg";
         return file("/loop/self.jpg", self);
       },
       {"redirects"}},
      {"304 without a body",
       [&file] {
         FakeFile f;
         f.status = 304;
         return file("/img/not-modified.jpg", f);
       },
       {"HTTP status 304"}},
      {"endless body, no length announced",
       [&file] {
         FakeFile f;
         f.endless = true;
         return file("/img/endless.jpg", f);
       },
       {"larger than " + std::to_string(kLimit)}},
      {"endless body, a terabyte announced",
       [&file] {
         FakeFile f;
         // 2 to the 40th, 1,099,511,627,776 bytes. The shift is done in size_t because an int
         // would overflow.
         f.size = std::size_t{1} << 40;
         return file("/img/terabyte.jpg", f);
       },
       {"larger than " + std::to_string(kLimit)}},
  };
  for (int status : {300, 301, 302, 303, 307, 308}) rows.push_back(without_location(status));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    next_row();
    // Runs after next_row(), which would wipe the answer it registers.
    const std::string url = row.setup();
    page_of_two(fake_photo("1", {{"url_o", url}}));
    run();
    ASSERT_EQ(gui.error_reports(), 1);
    const std::string error = gui.error_texts()[0];
    EXPECT_TRUE(contains(error, url)) << error;
    for (const auto& part : row.error_parts) EXPECT_TRUE(contains(error, part)) << error;
    // The failed body must not be saved first and then deleted as garbage.
    EXPECT_FALSE(
        gui.has_line(in_folder(fs::path(url).filename().string()) + ":ゴミファイルを削除します。"));
    expect_tree({"2_o.jpg"});
    expect_second_saved();
  }
}

TEST_F(HostileTest, SizeLimitHoldsOnBothRoutesWithOrWithoutALength) {
  struct Row {
    bool text;  // the whole-body GET, else the file GET
    bool announce;
    std::uint64_t size;
    bool accepted;
  };
  std::vector<Row> rows;
  for (bool text : {false, true})
    for (bool announce : {true, false})
      for (std::uint64_t size : {kLimit, kLimit + 1})
        rows.push_back({text, announce, size, size == kLimit});
  // Eight rows: both routes, with and without a length, at the limit and one byte over. 1,048,576
  // bytes are accepted and 1,048,577 are not, so the limit itself is allowed.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text ? "text" : "file") + (row.announce ? ", length sent" : "") +
                 ", " + std::to_string(row.size) + " bytes");
    next_row();
    raw.set_script(plain_answer(row.size, row.announce));
    const std::string url = raw.base() + "/big.jpg";
    const std::string path = (root / "dl" / "big.jpg").string();
    try {
      if (row.text) {
        EXPECT_TRUE(http_get_text(url) == FakeService::image_bytes("/raw", row.size));
      } else {
        http_get_to_file(url, path);
        EXPECT_TRUE(read_all(path) == FakeService::image_bytes("/raw", row.size));
      }
      // Reached only when nothing was thrown, so a row over the limit fails here.
      EXPECT_TRUE(row.accepted) << "no HttpError";
    } catch (const HttpError& e) {
      EXPECT_FALSE(row.accepted) << e.what();
      EXPECT_TRUE(contains(e.what(), "larger than " + std::to_string(kLimit))) << e.what();
    }
    // Only an accepted file GET leaves a file; after a refusal not even a part of the body may
    // stay.
    EXPECT_EQ(tree(root / "dl"), row.accepted && !row.text ? std::set<std::string>{"big.jpg"}
                                                           : std::set<std::string>{});
  }
}

TEST_F(HostileTest, HostileSearchAnswerIsReportedAndEndsTheSearch) {
  struct Row {
    std::string label;
    std::function<void()> setup;  // answers page 1
    std::string error_part;
  };
  // An answer that would be read, were it believed: 20 photos of 40.
  FakePage believable;
  believable.total = 40;
  for (int k = 1; k <= 20; ++k) believable.photos.push_back(fake_photo(std::to_string(k)));
  json doc = {{"photos", {{"total", 40}, {"photo", believable.photos}}}, {"stat", "ok"}};
  const std::string believable_body = "foo(" + doc.dump() + ")";

  const auto page_file = [this](FakeFile f) { service.set_page_file(1, std::move(f)); };
  std::vector<Row> rows;
  for (int status : {400, 403, 429, 500, 502, 503}) {
    rows.push_back({"status " + std::to_string(status) + " with a 2 MB page",
                    [=] {
                      FakeFile f;
                      f.status = status;
                      // Over 2,097,152 bytes, twice the limit, yet the report must name the status
                      // and not the size.
                      f.body = "<html><body>" + std::string(2 << 20, 'e') + "</body></html>";
                      f.content_type = "text/html";
                      page_file(f);
                    },
                    "HTTP status " + std::to_string(status)});
  }
  rows.push_back({"302 without Location carrying a believable answer",
                  [=] {
                    FakeFile f;
                    f.status = 302;
                    // This body would parse, so only the status can keep it from being used.
                    f.body = believable_body;
                    f.content_type = "application/json";
                    page_file(f);
                  },
                  "HTTP status 302"});
  rows.push_back({"endless answer",
                  [=] {
                    FakeFile f;
                    f.endless = true;
                    f.content_type = "application/octet-stream";
                    page_file(f);
                  },
                  "larger than " + std::to_string(kLimit)});
  rows.push_back({"a terabyte announced",
                  [=] {
                    FakeFile f;
                    f.size = std::size_t{1} << 40;
                    page_file(f);
                  },
                  "larger than " + std::to_string(kLimit)});
  rows.push_back({"answer cut off",
                  [=] {
                    FakeFile f;
                    f.body = believable_body;
                    f.cut_at = believable_body.size() / 2;
                    page_file(f);
                  },
                  "/services/rest/"});
  rows.push_back({"connection reset mid-answer",
                  [this] {
                    // 500 of 5000 announced bytes arrive. This search goes to the raw server;
                    // next_row() points api_base back.
                    raw.set_script(reset_after(500, 5000));
                    settings().api_base = raw.base();
                  },
                  "/services/rest/"});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    next_row();
    // Page 2 holds a good answer, so a search that went on after the failure would show in the
    // requests.
    service.set_page(2, believable);
    row.setup();
    run();
    // The fetch, the reading of the empty answer and of its array.
    ASSERT_EQ(gui.error_reports(), 3);
    const std::string error = gui.error_texts()[0];
    EXPECT_TRUE(contains(error, row.error_part)) << error;
    // The address is part of the report, but with the key masked; no report may contain the key
    // itself.
    EXPECT_TRUE(contains(error, "api_key=****")) << error;
    for (const auto& text : gui.error_texts()) EXPECT_FALSE(contains(text, "SECRETKEY"));
    EXPECT_TRUE(gui.has_line("画像総数0"));
    EXPECT_TRUE(gui.has_line("取得画像数0"));
    // One request over both servers together: no second try and no page 2. The raw server's count
    // was set to 0 by next_row().
    EXPECT_EQ(service.search_targets().size() + static_cast<std::size_t>(raw.requests()), 1u);
    EXPECT_TRUE(service.file_targets().empty());
    expect_tree({});
  }
}

// --------------------------------------------------------------------- TLS

TEST_F(HostileTest, SelfSignedServiceIsRefused) {
  // Kept apart from the download folders, which must stay as they are.
  const fs::path keys = root.string() + "-tls";
  fs::create_directories(keys);
  const std::string cert = (keys / "cert.pem").string();
  const std::string key = (keys / "key.pem").string();
  make_self_signed(cert, key);
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  std::atomic<int> answered{0};
  // Answers every path and counts each request, so a connection refused in the handshake leaves
  // the count as it was.
  tls.Get(".*", [&answered](const httplib::Request& req, httplib::Response& res) {
    ++answered;
    if (req.path == "/services/rest/") {
      res.set_content(R"j(foo({"photos":{"total":1,"photo":[{"id":"1"}]},"stat":"ok"}))j",
                      "application/json");
    } else {
      res.set_content(FakeService::image_bytes(req.path, 9000), "image/jpeg");
    }
  });
  // Binding here gives the port before the thread starts to serve.
  const int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&tls] { tls.listen_after_bind(); });
  for (int k = 0; k < 5000 && !tls.is_running(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  // A client told to trust this certificate is answered: the service works,
  // and only the trust is missing.
  {
    httplib::SSLClient trusting("127.0.0.1", port);
    trusting.set_ca_cert_path(cert.c_str());
    trusting.enable_server_certificate_verification(true);
    const auto res = trusting.Get("/img/t.jpg");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // The trusting client's request is the only one so far; the count must still be 1 at the end.
  ASSERT_EQ(answered, 1);

  // First the single download, then a whole search: both must refuse the certificate and say so.
  down_main(image_file(base + "/img/t.jpg", {}, ""), gui);
  ASSERT_EQ(gui.error_reports(), 1);
  EXPECT_TRUE(contains(gui.error_texts()[0], base + "/img/t.jpg")) << gui.error_texts()[0];
  EXPECT_TRUE(contains(gui.error_texts()[0], "certificate")) << gui.error_texts()[0];

  gui.clear();
  settings().api_base = base;
  run();
  // The same three reports as for the failed search answers in the test above.
  ASSERT_EQ(gui.error_reports(), 3);
  EXPECT_TRUE(contains(gui.error_texts()[0], base + "/services/rest/")) << gui.error_texts()[0];
  EXPECT_TRUE(contains(gui.error_texts()[0], "certificate")) << gui.error_texts()[0];
  EXPECT_TRUE(gui.has_line("取得画像数0"));

  // Neither request got past the handshake.
  EXPECT_EQ(answered, 1);
  EXPECT_FALSE(fs::exists(root / "dl" / "t.jpg"));
  expect_tree({});
  tls.stop();
  serving.join();
  // keys lies beside root, not in it, so TearDown does not remove it.
  fs::remove_all(keys);
}

// ------------------------------------------------------------------- names

TEST_F(HostileTest, NamesFromTheServiceStayInTheSearchFolder) {
  enum class Outcome { skip, saved, error };
  struct Row {
    std::string label;
    std::string segment;  // the address's last segment, as the service gives it
    Outcome outcome;
    std::string saved_as;  // Outcome::saved: the file's name
  };
  const std::string long_name = std::string(251, 'a') + ".jpg";  // 255 bytes, the limit
  // The 0x01 literal is split so that the b is not read as a further hex digit. Percent codes are
  // not decoded, so %2e%2e is an ordinary file name. In the last row nine letters and .jpg remain
  // after the question mark, exclamation mark, colon, backslash, angle brackets, asterisk and
  // quote are taken out.
  const std::vector<Row> rows = {
      {"..", "..", Outcome::skip, ""},
      {".", ".", Outcome::skip, ""},
      {"empty", "", Outcome::skip, ""},
      {"percent-encoded dots stay text", "%2e%2e", Outcome::saved, "%2e%2e"},
      {"255 bytes", long_name, Outcome::saved, long_name},
      {"300 bytes", std::string(296, 'b') + ".jpg", Outcome::error, ""},
      {"control character 0x01",
       "a\x01"
       "b.jpg",
       Outcome::error, ""},
      {"line break", "a\nb.jpg", Outcome::error, ""},
      {"tab", "a\tb.jpg", Outcome::error, ""},
      {"a space", "a b.jpg", Outcome::error, ""},
      {"percent-encoded control characters stay text", "%01%09.jpg", Outcome::saved, "%01%09.jpg"},
      {"every removed character but the space", "a?b!c:d\\e<f>g*h\"i.jpg", Outcome::saved,
       "abcdefghi.jpg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    next_row();
    const std::string target = "/img/" + row.segment;
    service.add_image(target, 6000);
    page_of_two(fake_photo("1", {{"url_o", service.url(target)}}));
    run();

    std::set<std::string> files = {"2_o.jpg"};
    switch (row.outcome) {
      case Outcome::skip:
        EXPECT_EQ(gui.error_reports(), 0);
        // These addresses name the search's folder itself or its parent, which exist already, so
        // they are passed over like duplicates.
        EXPECT_TRUE(gui.has_line(in_folder(row.segment) + "重複をスルーします。"));
        EXPECT_EQ(service.file_targets(), std::vector<std::string>{"/img/2_o.jpg"});
        break;
      case Outcome::saved:
        EXPECT_EQ(gui.error_reports(), 0)
            << (gui.error_texts().empty() ? "" : gui.error_texts()[0]);
        files.insert(row.saved_as);
        EXPECT_TRUE(read_all(in_folder(row.saved_as)) == FakeService::image_bytes(target, 6000));
        break;
      case Outcome::error:
        ASSERT_EQ(gui.error_reports(), 1);
        break;
    }
    expect_tree(files);
    expect_second_saved();
  }
}

TEST_F(HostileTest, VideoIdCannotNameAPathOutsideTheFolder) {
  for (const std::string id : {"../../escape", "../escape", "sub/escape", "/tmp/escape"}) {
    SCOPED_TRACE(id);
    next_row();
    // The service has a video for this id, so a missing answer cannot be the reason for the
    // report.
    service.add_image("/video_download.gne?id=" + id, 9000);
    service.add_image("/img/1_o.jpg", 6000);
    page_of_two(fake_photo(id, {{"media", "video"}, {"url_o", service.url("/img/1_o.jpg")}}));
    run();
    ASSERT_EQ(gui.error_reports(), 1);
    EXPECT_TRUE(contains(gui.error_texts()[0], id)) << gui.error_texts()[0];
    // Photo 1 also offers a good url_o, which must not be saved in place of the video.
    expect_tree({"2_o.jpg"});
    // This path is outside root, where expect_tree() does not look.
    EXPECT_FALSE(fs::exists("/tmp/escape.mp4"));
    expect_second_saved();
  }
}

// ----------------------------------------------------------------- answers

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(HostileTest, MalformedAnswersAreReportedWithoutACrash) {
  struct Row {
    std::string label;
    std::string body;  // the answer to page 1, exactly
    int reports;
    std::string total_line;
    std::set<std::string> saved;  // the files in the search's folder afterwards
  };
  // Photo 2 as the service would send it, to follow the bad parts.
  const std::string photo2 = fake_photo("2", {{"url_o", service.url("/img/2_o.jpg")}}).dump();
  // Put together as text so that numbers and brackets reach the parser exactly as written in the
  // table.
  const auto answer = [&](const std::string& total, const std::string& photos) {
    return "foo({\"photos\":{\"total\":" + total + ",\"photo\":" + photos + "},\"stat\":\"ok\"})";
  };
  const std::string good_array = "[" + photo2 + "]";
  // One report and a total of 0 mean that only the total was bad and the photos were still read;
  // two mean that the answer as a whole gave nothing. 18446744073709551615 is 2 to the 64th minus
  // 1, too big for a signed 64-bit number, while -5 fits and is shown without a report.
  const std::vector<Row> rows = {
      {"total 1e30", answer("1e30", good_array), 1, "画像総数0", {"2_o.jpg"}},
      {"total 99999999999999999999",
       answer("99999999999999999999", good_array),
       1,
       "画像総数0",
       {"2_o.jpg"}},
      {"total 18446744073709551615",
       answer("18446744073709551615", good_array),
       1,
       "画像総数0",
       {"2_o.jpg"}},
      {"total -1e30", answer("-1e30", good_array), 1, "画像総数0", {"2_o.jpg"}},
      {"total negative", answer("-5", good_array), 0, "画像総数-5", {"2_o.jpg"}},
      {"total as text abc", answer("\"abc\"", good_array), 1, "画像総数0", {"2_o.jpg"}},
      {"total as text 12abc", answer("\"12abc\"", good_array), 1, "画像総数0", {"2_o.jpg"}},
      {"total as huge text",
       answer("\"99999999999999999999\"", good_array),
       1,
       "画像総数0",
       {"2_o.jpg"}},
      {"total as an object", answer("{}", good_array), 1, "画像総数0", {"2_o.jpg"}},
      {"total null", answer("null", good_array), 1, "画像総数0", {"2_o.jpg"}},
      {"photo an object", answer("1", "{}"), 1, "画像総数1", {}},
      {"photo a string", answer("1", "\"photo\""), 1, "画像総数1", {}},
      {"photo null", answer("1", "null"), 1, "画像総数1", {}},
      {"photo a number", answer("1", "5"), 1, "画像総数1", {}},
      {"photos an array", "foo({\"photos\":[" + photo2 + "]})", 2, "画像総数0", {}},
      {"answer nested 10,000 deep", "foo(" + nested(10000) + ")", 2, "画像総数0", {}},
      {"answer nested 1,000,000 deep", "foo(" + nested(1000000) + ")", 2, "画像総数0", {}},
      {"title nested 10,000 deep",
       answer("2", "[{\"id\":\"1\",\"title\":" + nested(10000) + "}," + photo2 + "]"),
       1,
       "画像総数2",
       {"2_o.jpg"}},
      {"title nested 1,000,000 deep",
       answer("2", "[{\"id\":\"1\",\"title\":" + nested(1000000) + "}," + photo2 + "]"),
       1,
       "画像総数2",
       {"2_o.jpg"}},
      {"total nested 1,000,000 deep",
       answer(nested(1000000), good_array),
       1,
       "画像総数0",
       {"2_o.jpg"}},
      {"invalid UTF-8 in a title",
       answer("2", "[{\"id\":\"1\",\"title\":\"a\xff\xfe b\xc3\"}," + photo2 + "]"),
       2,
       "画像総数0",
       {}},
      {"UTF-8 BOM before foo(", "\xEF\xBB\xBF" + answer("1", good_array), 2, "画像総数0", {}},
      {"junk after the closing parenthesis", answer("1", good_array) + "junk", 2, "画像総数0", {}},
      {"a second answer after the first",
       answer("1", good_array) + answer("1", good_array),
       2,
       "画像総数0",
       {}},
  };
  // A million brackets each way make 2,000,000 bytes, more than kLimit. The value holds for all
  // rows, as next_row() does not touch it.
  set_transfer_limits({kLimit, 8 << 20});  // room for the deepest answers
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    next_row();
    service.add_image("/img/2_o.jpg", 6000);
    service.set_page_body(1, row.body);
    // Good photos on page 2: the search must end before it asks for them, even though they are
    // there.
    FakePage more;
    more.total = 100;
    for (int k = 10; k < 30; ++k) more.photos.push_back(fake_photo(std::to_string(k)));
    service.set_page(2, more);
    run();
    EXPECT_EQ(gui.error_reports(), row.reports);
    EXPECT_TRUE(gui.has_line(row.total_line));
    EXPECT_EQ(service.pages_requested(), std::vector<long long>{1});
    expect_tree(row.saved);
  }
}

TEST_F(HostileTest, WrongTypedMemberCostsOnlyItsPhoto) {
  struct Row {
    std::string member;
    json value;
    long long max_size;
    int reports;
    bool first_saved;  // photo 1's own url_o
  };
  // None of these is a string or a number.
  const std::vector<json> wrong = {json::object(), json::array({1, 2}), json(true), json(nullptr)};
  std::vector<Row> rows;
  // Eight members with four wrong values each give 32 rows. One wrong member costs the photo even
  // though its url_o is good.
  for (const char* member :
       {"id", "farm", "server", "secret", "ownername", "title", "tags", "datetaken"})
    for (const json& v : wrong) rows.push_back({member, v, 0, 1, false});
  for (const json& v : {json::array(), json("text"), json(true), json(nullptr), json(5)})
    rows.push_back({"description", v, 0, 1, false});
  for (const json& v : wrong) rows.push_back({"description._content", v, 0, 1, false});
  rows.push_back({"description._content", json("missing"), 0, 1, false});
  // media is only ever compared with "video": anything else is a photo.
  for (const json& v : wrong) rows.push_back({"media", v, 0, 0, true});
  for (const char* url :
       {"url_sq", "url_t", "url_q", "url_n", "url_z", "url_c", "url_l", "url_o", "url_h", "url_k"})
    for (const json& v : wrong) rows.push_back({url, v, 0, 1, false});
  // With max_size 1 a different set of sizes is tried, url_m among them.
  for (const char* url : {"url_o", "url_k", "url_h", "url_l", "url_c", "url_z", "url_m"})
    for (const json& v : wrong) rows.push_back({url, v, 1, 1, false});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.member + " = " + row.value.dump() + (row.max_size == 1 ? ", max_size" : ""));
    next_row();
    Settings& s = settings();
    s.max_size = row.max_size;
    // All these flags are on, because a row expects a report for whichever url_ member is wrong.
    s._sq = s._t = s._q = s._n = s._z = s._c = s._b = s._o = s._h = s._k = 1;
    service.add_image("/img/1_o.jpg", 6000);
    json photo = fake_photo("1");
    if (row.member == "description._content") {
      // The text missing is a sign for the table only: the description is then an object without
      // _content.
      photo["description"] =
          row.value == "missing" ? json::object() : json{{"_content", row.value}};
    } else {
      photo[row.member] = row.value;
    }
    // Photo 1 offers a good url_o too, unless the wrong member is a size.
    if (row.member.rfind("url_", 0) != 0) photo["url_o"] = service.url("/img/1_o.jpg");
    page_of_two(photo);
    run();
    EXPECT_EQ(gui.error_reports(), row.reports);
    if (row.reports == 1) {
      // find() gives npos when there is no dot, and substr then takes the whole name;
      // description._content becomes description.
      const std::string name = row.member.substr(0, row.member.find('.'));
      EXPECT_TRUE(contains(gui.error_texts()[0], name)) << gui.error_texts()[0];
    }
    expect_tree(row.first_saved ? std::set<std::string>{"1_o.jpg", "2_o.jpg"}
                                : std::set<std::string>{"2_o.jpg"});
    expect_second_saved();
  }
}

// ------------------------------------------------------------------- files

TEST_F(HostileTest, DownloadFolderThatIsAFileIsReportedPerImage) {
  for (long long make_folder : {0LL, 1LL}) {
    SCOPED_TRACE("make_folder " + std::to_string(make_folder));
    next_row();
    // A regular file stands where the folder should be, so no file can be created below it.
    const fs::path blocker = root / "dl" / "not-a-folder";
    std::ofstream(blocker) << "mine";
    settings().local_folder = blocker.string() + "/";
    settings().make_folder = make_folder;
    service.add_image("/img/1_o.jpg", 6000);
    page_of_two(fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}));
    run();
    // With make_folder 1 the sub-folder cannot be made either.
    expect_each_save_reported(make_folder == 1 ? 1 : 0);
    EXPECT_EQ(read_all(blocker.string()), "mine");
    EXPECT_EQ(tree(root), (std::set<std::string>{"dl", "dl/not-a-folder"}));
  }
}

TEST_F(HostileTest, ReadOnlyDownloadFolderIsReportedPerImage) {
  if (::geteuid() == 0) {
    // Root writes into a folder of mode 0555, so the test runs again, by
    // itself, as an unprivileged user (nobody).
    char self[4096];
    // readlink adds no terminating zero, so one byte of the buffer is kept for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Starts this same program again with only this test chosen. The new process is not root, so
    // it takes the path below and does not start another.
    const int status = run_process(
        "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
                    "--gtest_filter=HostileTest.ReadOnlyDownloadFolderIsReportedPerImage"});
    EXPECT_EQ(status, 0) << "the unprivileged run failed (its output is above)";
    return;
  }
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  service.add_image("/img/1_o.jpg", 6000);
  page_of_two(fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}));
  run();
  // The right to write comes back before the checks, so TearDown can empty the folder if something
  // did land in it.
  fs::permissions(folder(), fs::perms::owner_all);
  expect_each_save_reported(0);
  expect_tree({});
}

TEST_F(HostileTest, StaleTemporariesOfEndedRunsAreRemovedOthersKept) {
  // A process id that no longer runs.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  // _exit leaves at once, without running the exit handlers or flushing the buffers the child got
  // from the test program.
  if (dead == 0) ::_exit(0);
  // Until it is waited for, an ended child keeps its process id, so the id would still look alive.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead);
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());

  fs::create_directories(folder());
  const auto file = [&](const std::string& name) {
    std::ofstream(in_folder(name)) << "part of a body";
  };
  // Removed: the writer has ended; a live id whose process started an hour
  // after the file was last written (the id was given out again).
  file(".quillaby-" + d + "-0.part");
  file(".quillaby-" + d + "-12.part");
  file(".quillaby-" + self + "-900.part");
  // About 28 hours ago, for access and modification time, which is before this process started
  // although the id in the name is its own.
  const struct timespec long_ago[2] = {{::time(nullptr) - 100000, 0},
                                       {::time(nullptr) - 100000, 0}};
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, in_folder(".quillaby-" + self + "-900.part").c_str(), long_ago, 0), 0);
  // Kept: a running writer's (another instance's, and this one's own); names
  // not exactly of our form; what is not a regular file.
  const std::set<std::string> kept_files = {
      ".quillaby-" + parent + "-3.part",
      ".quillaby-" + self + "-901.part",
      ".quillaby-" + d + "-0.part.bak",
      "x.quillaby-" + d + "-0.part",
      ".quillaby-" + d + "-01.part",
      ".quillaby-" + d + ".part",
      ".quillaby--1.part",
      ".quillaby-0-1.part",
      ".quillaby-" + d + "-1-2.part",
  };
  for (const auto& name : kept_files) file(name);
  fs::create_directory(in_folder(".quillaby-" + d + "-5.part"));
  // The name has the right form and an ended id, and the link points to a regular file, so it is
  // kept only if the link itself is examined.
  fs::create_symlink(in_folder(".quillaby-" + d + "-0.part.bak"),
                     in_folder(".quillaby-" + d + "-6.part"));

  service.add_image("/img/1_o.jpg", 6000);
  page_of_two(fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}));
  run();
  EXPECT_EQ(gui.error_reports(), 0);
  std::set<std::string> want = kept_files;
  want.insert({".quillaby-" + d + "-5.part", "1_o.jpg", "2_o.jpg"});
  expect_tree(want);  // which lists a link under its target's name
  EXPECT_TRUE(fs::is_symlink(in_folder(".quillaby-" + d + "-6.part")));
}

TEST_F(HostileTest, CorruptStoreIsReportedAndDeletesNothing) {
  // The fixed seed gives the same 16,384 bytes in every run.
  std::mt19937 gen(7);
  std::string noise(16384, '\0');
  for (auto& c : noise) c = static_cast<char>(gen() & 0xff);
  // The closing zero belongs to the magic string, 16 bytes in all; the second row lays them over
  // the start of the same noise.
  const std::string header = std::string("SQLite format 3") + '\0';
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"random bytes", noise},
      {"an SQLite header over random pages", header + noise.substr(header.size())},
  };
  for (const auto& [label, bytes] : rows) {
    SCOPED_TRACE(label);
    next_row();
    // Lies beside dl, where next_row() does not clean up, so it is made anew here and removed
    // before expect_tree() looks at root.
    const fs::path store = root / "store" / "hash.db";
    fs::remove_all(store.parent_path());
    fs::create_directories(store.parent_path());
    std::ofstream(store, std::ios::binary) << bytes;
    store_options().path = store.string();
    store_options().busy_timeout_ms = 100;
    settings().hash_sqlite = 1;
    service.add_image("/img/1_o.jpg", 6000);
    page_of_two(fake_photo("1", {{"url_o", service.url("/img/1_o.jpg")}}));
    run();
    // One report per saved image, from the store; both images stay.
    ASSERT_EQ(gui.error_reports(), 2);
    for (const auto& text : gui.error_texts()) EXPECT_TRUE(contains(text, store.string())) << text;
    EXPECT_TRUE(read_all(in_folder("1_o.jpg")) == FakeService::image_bytes("/img/1_o.jpg", 6000));
    expect_second_saved();
    // The bad store is neither repaired nor replaced, and the next check shows that no journal or
    // copy was left beside it.
    EXPECT_TRUE(read_all(store.string()) == bytes);
    EXPECT_EQ(tree(store.parent_path()), std::set<std::string>{"hash.db"});
    fs::remove_all(store.parent_path());
    expect_tree({"1_o.jpg", "2_o.jpg"});
  }
}

}  // namespace
}  // namespace quillaby
