/*
 * Keeps a mutex-guarded, process-wide set of paths, which writers add to and erase from and an
 * early exit empties.
 */
#include "core/partial_files.h"

#include <unistd.h>

#include <mutex>
#include <set>

namespace quillaby {

namespace {

std::mutex g_lock;
std::set<std::string> g_files;

}  // namespace

void add_partial_file(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_files.insert(path);
}

void forget_partial_file(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_files.erase(path);
}

void remove_partial_files() noexcept {
  std::lock_guard<std::mutex> hold(g_lock);
  // The result is ignored: a registered file may not exist yet.
  for (const std::string& path : g_files) ::unlink(path.c_str());
  g_files.clear();
}

}  // namespace quillaby
