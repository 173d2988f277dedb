// A stand-in photo service for the real-window tests: listens on a free port
// of 127.0.0.1, writes that port to PORT_FILE, appends the target of every
// request it receives to LOG_FILE (one a line, flushed at once) and answers
// every search with an empty result page, so each run ends after one page.
// With GATE_FILE, every answer is held back until that file exists (at most
// 60 s), so a test can act while a request is in flight.
// Runs until it is killed. Usage: request_log_server PORT_FILE LOG_FILE [GATE_FILE]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT_FILE LOG_FILE [GATE_FILE]\n", argv[0]);
    return 2;
  }
  std::ofstream log(argv[2], std::ios::app);
  if (!log) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  std::mutex log_lock;
  const std::string gate = argc == 4 ? argv[3] : "";

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard<std::mutex> hold(log_lock);
      log << request.target << std::endl;
    }
    for (int i = 0; i < 1200 && !gate.empty() && !std::filesystem::exists(gate); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    response.set_content(
        R"(foo({"photos":{"page":1,"pages":0,"perpage":500,"total":0,"photo":[]},"stat":"ok"}))",
        "application/json");
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  {
    // Written whole and renamed, so the reader never sees half a number.
    const std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << port << '\n';
    if (std::rename(tmp.c_str(), argv[1]) != 0) return 1;
  }
  return server.listen_after_bind() ? 0 : 1;
}
