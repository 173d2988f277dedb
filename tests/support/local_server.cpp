#include "local_server.h"

#include <chrono>

namespace quillaby::test {

bool LocalServer::start() {
  server.set_tcp_nodelay(true);  // else delayed ACKs cost 40 ms a request
  server.set_keep_alive_timeout(1);
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server.listen_after_bind(); });
  // stop() before the listen loop has started would leave join() waiting.
  for (int k = 0; k < 5000 && !server.is_running(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server.is_running();
}

void LocalServer::stop() {
  if (!thread_.joinable()) return;
  server.stop();
  thread_.join();
}

}  // namespace quillaby::test
