/*
 * Keeps what the code under test reports in vectors guarded by one mutex, so a test can read them
 * while another thread still writes. The writers append under the lock. The views of the log are
 * worked out from the copies that messages() and lines() return, not from the members.
 */
#include "recording_gui.h"

#include <algorithm>

namespace quillaby::test {

void RecordingGui::mes(const std::string& text, int select) {
  std::lock_guard<std::mutex> hold(lock_);
  messages_.push_back({text, select});
}

void RecordingGui::error_line(const std::string& text) noexcept {
  // One lock covers both pushes, so no reader sees the error in one list only. The copy with
  // select 1 makes it show up in lines() too.
  try {
    std::lock_guard<std::mutex> hold(lock_);
    error_lines_.push_back(text);
    messages_.push_back({text, 1});
  } catch (...) {
    // A recorder that cannot grow has nothing better to do.
  }
}

std::vector<std::string> RecordingGui::error_lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return error_lines_;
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
  // Takes no lock here: messages() locks the mutex itself, and it is not recursive. Lines A,
  // clear, B give {B}, while lines() gives {A, B}.
  for (const auto& m : messages()) {
    if (m.select == 1) out.push_back(m.text);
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

int RecordingGui::error_reports() const {
  const auto all = lines();
  return static_cast<int>(std::count(all.begin(), all.end(), std::string(tr(kErrorReportHeader))));
}

std::vector<std::string> RecordingGui::error_texts() const {
  std::vector<std::string> out;
  // Cuts the six characters of "error:", so a space after the colon stays in the text.
  for (const auto& l : lines())
    if (l.rfind("error:", 0) == 0) out.push_back(l.substr(6));
  return out;
}

bool RecordingGui::has_line(const std::string& line) const {
  const auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

void RecordingGui::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  messages_.clear();
  progress_.clear();
  error_lines_.clear();
}

}  // namespace quillaby::test
