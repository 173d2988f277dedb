#include "core/gui.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/text.h"

namespace quillaby {

bool Gui::confirm(const std::string&) { return false; }

namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string progress_counts(const Progress& p) {
  const bool total_known = p.phase != Progress::Phase::started;
  return grouped(p.count) + " / " + (total_known ? grouped(p.total) : std::string("?"));
}

double progress_fraction(const Progress& p) {
  using Phase = Progress::Phase;
  if (p.phase == Phase::finished) return 1.0;
  if (p.phase != Phase::running || p.total <= 0) return 0.0;
  const double part = std::clamp(p.part, 0.0, 1.0);
  const double done = static_cast<double>(std::min(p.count, p.total)) + part;
  return std::min(done / static_cast<double>(p.total), 1.0);
}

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

}  // namespace quillaby
