#pragma once
// A test's own small HTTP server on 127.0.0.1: routes are added to `server`
// before start(); stop() happens on destruction.
#include <httplib.h>

#include <string>
#include <thread>

namespace quillaby::test {

class LocalServer {
 public:
  LocalServer() = default;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() { stop(); }

  // Binds a free port and serves on a thread of its own; returns once the
  // server is listening. Returns false when it could not start.
  bool start();
  void stop();

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quillaby::test
