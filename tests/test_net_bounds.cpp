// What a transfer may cost and where it may go, against servers that push
// it: a trickle that is never quite idle, a stall that Stop must end, a
// compressed answer that expands without end, redirects and addresses
// outside the allowed ones, bodies over the cap of their kind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/settings.h"
#include "download/save.h"
#include "local_server.h"
#include "net/destinations.h"
#include "net/http.h"
#include "net/policy.h"
#include "net/retry.h"
#include "net/transfers.h"
#include "raw_server.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LocalServer;
using test::RawServer;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The policy a run makes from default settings whose bases are all `base`,
// without retries: each test meets its server once.
NetPolicy policy_with_base(const std::string& base) {
  Settings s;
  s.api_base = s.web_base = s.static_base = s.geocoder_base = base;
  NetPolicy p = net_policy(s);
  p.retry.retries = 0;
  return p;
}

// Sends `data`; false once the client has gone.
bool send_some(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Waits up to `most` for the client to close its end.
void wait_for_close(int fd, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// The ways a body reaches us: a text held in memory, one file on its own,
// or one file of many at once.
enum class Route { text, one, many };
constexpr Route kRoutes[] = {Route::text, Route::one, Route::many};

PartFile fetch_file(Route route, const std::string& url, const std::string& path,
                    const NetPolicy& policy, std::stop_token stop = {}) {
  if (route == Route::one) return http_get_to_part(url, path, policy, stop, false);
  Transfers transfers;
  return transfers.take(transfers.start(url, path, policy, stop));
}

// The body fetched by `route` and dropped.
void fetch(Route route, const std::string& url, const std::string& path, const NetPolicy& policy,
           std::stop_token stop = {}) {
  if (route == Route::text) {
    http_get_text(url, policy, stop);
  } else {
    fetch_file(route, url, path, policy, stop);
  }
}

const char* name_of(Route r) {
  return r == Route::text ? "text" : r == Route::one ? "one file" : "a file of many at once";
}

class NetBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir = fs::temp_directory_path() /
          ("qb-net-bounds-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path() const { return (dir / "1_o.jpg").string(); }
  bool folder_empty() const { return fs::is_empty(dir); }

  fs::path dir;
};

TEST_F(NetBoundsTest, TrickleEndsAsAPassingTimeOut) {
  // 6,000 bytes announced, one sent every 100 ms: never idle for long, but
  // far under 100 bytes a second. The server gives up after 4 s.
  RawServer raw;
  raw.set_script([](int fd) {
    if (!send_some(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n")) return;
    for (int k = 0; k < 40 && send_some(fd, "x"); ++k) std::this_thread::sleep_for(100ms);
  });
  NetPolicy policy = policy_with_base(raw.base());
  policy.timeouts = Timeouts{3000ms, 3000ms, 100, 1s};
  for (const Route route : kRoutes) {
    SCOPED_TRACE(name_of(route));
    try {
      fetch(route, raw.base() + "/1_o.jpg", path(), policy);
      ADD_FAILURE() << "the trickle was taken whole";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.fault(), TransferFault::timeout) << e.what();
      EXPECT_TRUE(is_passing(e));
    }
    EXPECT_TRUE(folder_empty());
  }
}

TEST_F(NetBoundsTest, StopEndsAStalledTransferAndLeavesNoTemporary) {
  // A body begun and then stalled, for up to 5 s: only Stop can end it
  // before the idle time-out.
  RawServer raw;
  raw.set_script([](int fd) {
    if (!send_some(fd,
                   "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x')))
      return;
    wait_for_close(fd, 5000ms);
  });
  NetPolicy policy = policy_with_base(raw.base());
  policy.timeouts.idle = 30000ms;
  for (const Route route : kRoutes) {
    SCOPED_TRACE(name_of(route));
    std::stop_source stop;
    const int before = raw.requests();
    std::jthread stopper([&] {
      for (int k = 0; k < 100 && raw.requests() == before; ++k) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    EXPECT_THROW(fetch(route, raw.base() + "/1_o.jpg", path(), policy, stop.get_token()),
                 TransferStopped);
    EXPECT_TRUE(folder_empty());
  }
}

// `n` zero bytes, gzip-compressed: about a thousandth of their size.
std::string gzip_of_zeros(std::size_t n) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = n; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const std::size_t take = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

TEST_F(NetBoundsTest, CompressionBombIsRefusedAtTheTextCap) {
  // About 125 KB on the wire; 128 MiB once expanded, eight times the cap.
  const std::string bomb = gzip_of_zeros(std::size_t{128} << 20);
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), 200000u);
  RawServer raw;
  raw.set_script([&](int fd) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
  });
  set_transfer_limits(SizeLimits{});
  try {
    http_get_text(raw.base() + "/services/rest/", policy_with_base(raw.base()), {});
    ADD_FAILURE() << "the bomb was expanded whole";
  } catch (const HttpError& e) {
    EXPECT_TRUE(contains(e.what(), "larger than " + std::to_string(16 << 20))) << e.what();
  }
}

TEST_F(NetBoundsTest, AddressesAndRedirectsOutsideTheAllowedOnesAreRefused) {
  // Another server on this machine, reached under a name no base has.
  LocalServer other;
  std::atomic<int> other_requests{0};
  other.server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++other_requests;
    res.set_content("secret admin page", "text/plain");
  });
  ASSERT_TRUE(other.start());
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/x";

  RawServer raw;  // the configured base; it redirects to `location`
  std::string location;
  raw.set_script([&](int fd) {
    RawServer::send_all(
        fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });
  const NetPolicy policy = policy_with_base(raw.base());

  struct Row {
    std::string label;
    std::string url;       // the address asked for
    std::string location;  // where the base sends it, if it is asked
    std::string reason;    // part of the refusal; "" when the body is fetched
  };
  const std::string redirect = raw.base() + "/r";
  const std::vector<Row> rows = {
      {"another host on this machine, asked for", elsewhere, "", "neither the service's"},
      {"redirected to another host on this machine", redirect, elsewhere, "neither the service's"},
      {"redirected to the cloud metadata address", redirect,
       "http://169.254.169.254/latest/meta-data/", "neither the service's"},
      {"redirected to a private address", redirect, "http://10.0.0.1/admin",
       "neither the service's"},
      {"a file address, asked for", "file:///etc/passwd", "", "only http and https"},
      {"redirected to another scheme", redirect, "ftp://127.0.0.1/x", "only http and https"},
      // The base's own host, on any port, is the configured service.
      {"redirected to the base's host", redirect,
       "http://127.0.0.1:" + std::to_string(other.port()) + "/x", ""},
  };
  for (const Row& row : rows) {
    for (const bool as_text : {true, false}) {
      SCOPED_TRACE(row.label + (as_text ? ", as text" : ", to a file"));
      location = row.location;
      other_requests = 0;
      try {
        if (as_text) {
          EXPECT_EQ(http_get_text(row.url, policy, {}), "secret admin page");
        } else {
          fetch_file(Route::many, row.url, path(), policy).commit();
          EXPECT_TRUE(fs::exists(path()));
          fs::remove(path());
        }
        EXPECT_EQ(row.reason, "");
        EXPECT_EQ(other_requests, 1);
      } catch (const AddressRefused& e) {
        EXPECT_NE(row.reason, "");
        EXPECT_TRUE(contains(e.what(), row.reason)) << e.what();
        EXPECT_FALSE(is_passing(e));
        EXPECT_EQ(other_requests, 0);
      }
      EXPECT_TRUE(folder_empty());
    }
  }
}

sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return a;
}

TEST(Destinations, HopsAndConnectionsAreHeldToTheRules) {
  const Destinations d({"https://api.flickr.com", "https://farm{farm}.staticflickr.com",
                        "http://127.0.0.1:8080", "http://mirror.lan"});
  struct Hop {
    std::string url, first;
    bool allowed;
  };
  const std::vector<Hop> hops = {
      {"https://live.staticflickr.com/1/2_o.jpg", "", true},
      {"https://www.flickr.com/video_download.gne?id=1", "", true},
      {"https://flickr.com/", "", true},
      {"http://127.0.0.1:9999/img", "", true},  // the base's host, another port
      {"http://mirror.lan/img", "", true},
      {"http://flickr.com.evil.example/", "", false},
      {"http://notflickr.com/", "", false},
      {"http://localhost:8080/", "", false},
      {"http://169.254.169.254/latest/meta-data/", "", false},
      {"http://[::1]:8080/", "", false},
      {"ftp://live.staticflickr.com/", "", false},
      {"file:///etc/passwd", "", false},
      {"https://live.staticflickr.com/x", "http://api.flickr.com/", true},  // up is fine
      {"http://live.staticflickr.com/x", "https://api.flickr.com/", false},
  };
  for (const Hop& h : hops) {
    SCOPED_TRACE(h.url + " after " + h.first);
    EXPECT_EQ(!d.refusal(h.url, h.first.empty() ? h.url : h.first).has_value(), h.allowed);
  }

  struct Connection {
    std::string host, address;
    bool allowed;
  };
  const std::vector<Connection> connections = {
      {"live.staticflickr.com", "199.232.1.1", true},
      {"live.staticflickr.com", "2a04:4e42::1", true},
      {"live.staticflickr.com", "::ffff:8.8.8.8", true},
      {"live.staticflickr.com", "172.32.0.1", true},  // just past 172.16/12
      {"live.staticflickr.com", "127.0.0.1", false},
      {"live.staticflickr.com", "10.1.2.3", false},
      {"live.staticflickr.com", "172.16.5.4", false},
      {"live.staticflickr.com", "192.168.1.1", false},
      {"live.staticflickr.com", "169.254.169.254", false},
      {"live.staticflickr.com", "100.64.0.1", false},
      {"live.staticflickr.com", "0.0.0.0", false},
      {"live.staticflickr.com", "224.0.0.1", false},
      {"live.staticflickr.com", "::1", false},
      {"live.staticflickr.com", "::", false},
      {"live.staticflickr.com", "fe80::1", false},
      {"live.staticflickr.com", "fd12:3456::1", false},
      {"live.staticflickr.com", "::ffff:192.168.0.1", false},
      {"farm5.staticflickr.com", "10.0.0.1", false},  // a service host, not a base
      {"127.0.0.1", "127.0.0.1", true},               // a base lives there
      {"mirror.lan", "192.168.1.20", true},
  };
  for (const Connection& c : connections) {
    SCOPED_TRACE(c.host + " at " + c.address);
    const sockaddr_storage a = address_of(c.address);
    EXPECT_EQ(!d.connection_refusal(c.host, reinterpret_cast<const sockaddr*>(&a)).has_value(),
              c.allowed);
  }
}

TEST_F(NetBoundsTest, EachKindOfBodyHasItsOwnCap) {
  {
    const NetPolicy p = net_policy(Settings{});
    EXPECT_EQ(p.limits.text, std::uint64_t{16} << 20);
    EXPECT_EQ(body_policy(p, FileToSave::Kind::image).limits.file, std::uint64_t{512} << 20);
    EXPECT_EQ(body_policy(p, FileToSave::Kind::video).limits.file, std::uint64_t{16} << 30);
    EXPECT_EQ(p.keep_free, std::uint64_t{1} << 30);
    // The settings raise the caps as well as lower them.
    Settings larger;
    larger.max_image_mb = 2048;
    larger.max_video_mb = 32768;
    const NetPolicy raised = net_policy(larger);
    EXPECT_EQ(body_policy(raised, FileToSave::Kind::image).limits.file, std::uint64_t{2} << 30);
    EXPECT_EQ(body_policy(raised, FileToSave::Kind::video).limits.file, std::uint64_t{32} << 30);
  }
  LocalServer server;
  const std::string body(2 << 20, 'v');
  server.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "video/mp4");
  });
  ASSERT_TRUE(server.start());
  Settings s;
  s.api_base = s.web_base = s.static_base = s.geocoder_base = server.base();
  s.max_image_mb = 1;
  s.max_video_mb = 3;
  const NetPolicy p = net_policy(s);
  try {
    http_get_to_part(server.base() + "/big", path(), body_policy(p, FileToSave::Kind::image), {},
                     false);
    ADD_FAILURE() << "a 2 MiB image passed a 1 MiB cap";
  } catch (const HttpError& e) {
    EXPECT_TRUE(contains(e.what(), "larger than 1048576")) << e.what();
  }
  EXPECT_TRUE(folder_empty());
  PartFile video = http_get_to_part(server.base() + "/big", path(),
                                    body_policy(p, FileToSave::Kind::video), {}, false);
  EXPECT_EQ(video.size(), body.size());
}

}  // namespace
}  // namespace quillaby
