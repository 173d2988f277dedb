/*
 * Turns progress, caught exceptions, byte counts and waits into the text and values a front end
 * shows, and gives Gui's reporting its default behaviour. error_mes and error_line each build an
 * ErrorReport and pass it to the virtual report, whose default body logs the report's lines
 * through mes, so a front end overriding report receives both kinds. The free functions keep no
 * state between calls.
 */
#include "core/gui.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <typeinfo>

#include "core/text.h"

namespace quillaby {

bool Gui::confirm(const std::string&) { return false; }

namespace {

// The ABI call returns a buffer from malloc, so the owner releases it with free, not delete. A
// name it cannot demangle comes back as given.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

// The total is "?" only in the started phase; later phases print the number they hold, even 0.
std::string progress_counts(const Progress& p) {
  const bool total_known = p.phase != Progress::Phase::started;
  return grouped_digits(p.count) + " / " +
         (total_known ? grouped_digits(p.total) : std::string("?"));
}

double progress_fraction(const Progress& p) {
  using Phase = Progress::Phase;
  if (p.phase == Phase::finished) return 1.0;
  if (p.phase != Phase::running || p.total <= 0) return 0.0;
  // A part outside 0 to 1 would move the gauge too far or backwards, so it is clamped before being
  // added.
  const double part = std::clamp(p.part, 0.0, 1.0);
  // The count may pass the total, so it is capped first, and the sum again below. With 3 of 10
  // handled and half of the next file in, the result is 3.5 / 10 = 0.35.
  const double done = static_cast<double>(std::min(p.count, p.total)) + part;
  return std::min(done / static_cast<double>(p.total), 1.0);
}

// Rethrowing is how the object behind an exception_ptr is reached; catching it by reference keeps
// the dynamic type that typeid then reads.
std::string exception_type_name(std::exception_ptr e) {
  if (!e) return "unknown";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return demangle(typeid(ex).name());
  } catch (...) {
    return "unknown";
  }
}

std::string exception_message(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "";
  }
}

std::vector<std::string> ErrorReport::lines() const {
  if (kind == Kind::line) return {message};
  return {tr(kErrorReportHeader), "type:" + type, "error:" + message, tr("エラー行番号{1}", line)};
}

void Gui::report(const ErrorReport& report) noexcept {
  try {
    for (const std::string& text : report.lines()) mes(text, 1);
  } catch (...) {
    // Reporting must never raise; a failure to queue a line loses only that line.
  }
}

void Gui::error_mes(std::exception_ptr e, int line) noexcept {
  try {
    // Built inside the try because its strings allocate: an exception leaving a noexcept function
    // would end the program.
    report({ErrorReport::Kind::caught, exception_type_name(e), exception_message(e), line});
  } catch (...) {
    // As in report: building the report's text can fail only for want of memory.
  }
}

void Gui::error_line(const std::string& text) noexcept {
  try {
    report({ErrorReport::Kind::line, {}, text, 0});
  } catch (...) {
    // As in error_mes.
  }
}

// An address that names something decides the kind and the mode is ignored; only AddressKind::none
// falls through to the mode. A tag address in user mode is therefore a tag request.
RequestKind request_kind(Mode mode, const SiteAddress& address) {
  switch (address.kind) {
    case AddressKind::none:
      break;
    case AddressKind::user:
      return RequestKind::user;
    case AddressKind::tag:
      return RequestKind::tag;
    case AddressKind::album:
      return RequestKind::album;
    case AddressKind::favorites:
      return RequestKind::favourites;
    case AddressKind::gallery:
      return RequestKind::gallery;
    case AddressKind::group:
      return RequestKind::group;
    case AddressKind::photo:
      return RequestKind::photo;
  }
  switch (mode) {
    case Mode::user:
      return RequestKind::user;
    case Mode::tag:
      return RequestKind::tag;
    case Mode::place:
      return RequestKind::place;
    case Mode::search:
      break;
  }
  return RequestKind::search;
}

// Steps by 1000 and cuts digits off instead of rounding, so a size is not overstated: 1,550 bytes
// give "1.5 kB", and 999,999 give "999 kB", not "1000 kB". Negative sizes count as 0, and sizes
// past the last unit stay in TB.
std::string byte_size_text(long long bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(std::max(bytes, 0LL));
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  if (unit == 0 || value >= 10.0) {
    std::snprintf(text, sizeof text, "%.0f %s", std::floor(value), kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", std::floor(value * 10.0) / 10.0, kUnits[unit]);
  }
  return text;
}

std::string counts_summary(const RequestCounts& c, std::chrono::duration<double> elapsed) {
  const auto seconds = static_cast<long long>(std::llround(std::max(elapsed.count(), 0.0)));
  return tr("{1}件保存、{2}件失敗、{3}件は保存済み、{4}件拒否 · {5}、{6}秒",
            grouped_digits(c.saved), grouped_digits(c.failed), grouped_digits(c.present),
            grouped_digits(c.refused), byte_size_text(c.bytes), seconds);
}

WaitEvent wait_from_now(WaitEvent::Reason reason, std::chrono::duration<double> length) {
  WaitEvent e;
  e.reason = reason;
  // The cast drops fractions of a millisecond (1.2345 s becomes 1234 ms); `until` is computed from
  // the cut length so that the two fields agree.
  e.length = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(length, std::chrono::duration<double>::zero()));
  e.until = std::chrono::system_clock::now() + e.length;
  return e;
}

const char* request_kind_name(RequestKind kind) {
  // Indexed by the enumerator's value with no range check: the names must stay in the order of
  // RequestKind, and a new kind needs its name here.
  static constexpr const char* kNames[] = {"user",       "search",  "tag",   "place", "album",
                                           "favourites", "gallery", "group", "photo", "account"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace quillaby
