/*
 * Both public formatters pass through one helper that breaks Unix seconds into calendar fields and
 * prints them, and the two current-time functions build on those formatters.
 */
#include "core/clock_text.h"

#include <ctime>

namespace quillaby {

namespace {

std::optional<std::string> clock_text(long long seconds, const char* format, bool utc) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[64];
  const bool known = utc ? ::gmtime_r(&t, &tm) != nullptr : ::localtime_r(&t, &tm) != nullptr;
  // strftime returns 0 when the text and its terminating null exceed the 64 bytes, leaving buf
  // unspecified, so buf is read only after this test.
  if (!known || std::strftime(buf, sizeof buf, format, &tm) == 0) return std::nullopt;
  return std::string(buf);
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

std::optional<std::string> utc_text(long long seconds, const char* format) {
  return clock_text(seconds, format, true);
}

std::optional<std::string> local_text(long long seconds, const char* format) {
  return clock_text(seconds, format, false);
}

std::string utc_now() { return utc_text(now()).value_or(""); }

std::string local_today() { return local_text(now(), "%Y-%m-%d").value_or(""); }

}  // namespace quillaby
