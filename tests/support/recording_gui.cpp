/*
 * Keeps what the program tells its Gui in lists guarded by one mutex, since calls may come from
 * several threads. Readers get copies, and the filtered views work on those copies without holding
 * the lock.
 */
#include "recording_gui.h"

#include <algorithm>

namespace quillaby::test {

void RecordingGui::mes(const std::string& text, int select) {
  // Runs before the lock is taken, so the callback may call this recorder's readers without
  // deadlock.
  if (on_mes) on_mes(text);
  std::lock_guard<std::mutex> hold(lock_);
  messages_.push_back({text, select});
}

void RecordingGui::report(const ErrorReport& report) noexcept {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    reports_.push_back(report);
  } catch (...) {
    // A recorder that cannot grow has nothing better to do.
  }
  // The lock is released by now; the base class logs the report through mes, which takes the same
  // mutex.
  Gui::report(report);
}

bool RecordingGui::confirm(const std::string& question) {
  std::lock_guard<std::mutex> hold(lock_);
  questions_.push_back(question);
  return confirm_answer_.load();
}

std::vector<std::string> RecordingGui::questions() const {
  std::lock_guard<std::mutex> hold(lock_);
  return questions_;
}

std::vector<ErrorReport> RecordingGui::reports() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reports_;
}

namespace {

std::vector<std::string> messages_of(const std::vector<ErrorReport>& reports,
                                     ErrorReport::Kind kind) {
  std::vector<std::string> out;
  for (const ErrorReport& r : reports)
    if (r.kind == kind) out.push_back(r.message);
  return out;
}

}  // namespace

std::vector<std::string> RecordingGui::error_lines() const {
  return messages_of(reports(), ErrorReport::Kind::line);
}

void RecordingGui::progress(const Progress& p) {
  std::lock_guard<std::mutex> hold(lock_);
  progress_.push_back(p);
}

std::vector<Progress> RecordingGui::progress_reports() const {
  std::lock_guard<std::mutex> hold(lock_);
  return progress_;
}

std::vector<Message> RecordingGui::messages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

std::vector<std::string> RecordingGui::log() const {
  std::vector<std::string> out;
  for (const auto& m : messages()) {
    if (m.select == 1) out.push_back(m.text);
    // After A, B, a select 2 message and C, this gives only C, while lines() gives A, B and C.
    if (m.select == 2) out.clear();
  }
  return out;
}

std::vector<std::string> RecordingGui::lines() const {
  std::vector<std::string> out;
  for (const auto& m : messages())
    if (m.select == 1) out.push_back(m.text);
  return out;
}

// One-line reports are left out of this count.
int RecordingGui::error_reports() const { return static_cast<int>(error_texts().size()); }

std::vector<std::string> RecordingGui::error_texts() const {
  return messages_of(reports(), ErrorReport::Kind::caught);
}

bool RecordingGui::has_line(const std::string& line) const {
  const auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

// The mode, the confirm answer and on_mes stay as set.
void RecordingGui::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  messages_.clear();
  progress_.clear();
  reports_.clear();
  // Empties the vector of every event type in the tuple, so a newly added type needs no change
  // here.
  std::apply([](auto&... v) { (v.clear(), ...); }, events_);
  questions_.clear();
}

}  // namespace quillaby::test
