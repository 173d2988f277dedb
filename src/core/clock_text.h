#pragma once
// Times as text: the one place that turns Unix seconds into a date, so the
// sidecars, the site, the reports and the file names agree on how a time
// reads and on what a time out of the calendar's range gives.
#include <optional>
#include <string>

namespace quillaby {

// How the sidecars and reports write a time: ISO 8601 in UTC.
inline constexpr const char* kIsoUtc = "%Y-%m-%dT%H:%M:%SZ";

// `seconds` (Unix time) as strftime's `format` writes it in UTC; nothing
// when the year is out of range or the text would not fit in 63 bytes.
std::optional<std::string> utc_text(long long seconds, const char* format = kIsoUtc);

// The same in the local time zone.
std::optional<std::string> local_text(long long seconds, const char* format);

// Now in UTC, as kIsoUtc writes it.
std::string utc_now();

// Today's local date, "YYYY-MM-DD".
std::string local_today();

}  // namespace quillaby
