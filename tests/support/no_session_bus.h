#pragma once
// For tests that keep a sign-in token: no session bus for the lifetime of
// a NoSessionBus, so the token is kept in the working folder's file and
// never in the secret store of whoever runs the tests. Give it a folder
// holding no "bus" socket (the working folder will do).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillaby::test {

class NoSessionBus {
 public:
  explicit NoSessionBus(const std::filesystem::path& empty_runtime_dir) {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", empty_runtime_dir.c_str(), 1);
  }
  ~NoSessionBus() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  NoSessionBus(const NoSessionBus&) = delete;
  NoSessionBus& operator=(const NoSessionBus&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quillaby::test
