/*
 * Keeps the signed-in account in one process-wide slot behind a mutex. Readers get a copy, which
 * later changes do not touch.
 */
#include "account/session.h"

#include <mutex>
#include <utility>

#include "core/core_dumps.h"

namespace quillaby {

namespace {

std::mutex& session_lock() {
  static std::mutex m;
  return m;
}

std::optional<Session>& session_value() {
  static std::optional<Session> s;
  return s;
}

}  // namespace

std::optional<Session> current_session() {
  std::lock_guard lock(session_lock());
  return session_value();
}

void set_current_session(std::optional<Session> session) {
  // Runs before the session is stored; signing out skips it.
  if (session) no_core_dumps();
  std::lock_guard lock(session_lock());
  session_value() = std::move(session);
}

}  // namespace quillaby
