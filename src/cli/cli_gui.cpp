#include "cli/cli_gui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "core/i18n.h"

namespace quillaby::cli {

namespace {

// Redrawn at most this often, unless the search begins or ends: the bar
// still moves several times a second, and a fast search does not spend its
// time writing to the terminal.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarCells = 20;

int terminal_columns(std::FILE* out) {
  winsize ws{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Display width of one UTF-8 sequence starting with `lead`: CJK and other
// wide characters take two cells. An approximation that is right for the
// Japanese and Latin texts a search name holds.
int cells_of(const std::string& text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - at);
  return lead >= 0xE1 ? 2 : 1;
}

// `text` cut to at most `cells` columns, never inside a character.
std::string fit(const std::string& text, int cells) {
  std::string out;
  int used = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const int w = cells_of(text, at, length);
    if (used + w > cells) break;
    out.append(text, at, length);
    used += w;
    at += length;
  }
  return out;
}

}  // namespace

std::string progress_bar(const Progress& p, int columns) {
  const int filled = static_cast<int>(progress_fraction(p) * kBarCells);
  // Built by appending: GCC 12 at -O2 and up warns (-Wrestrict, a false
  // positive) about `"literal" + std::string` inlined.
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kBarCells - filled), '-');
  line += "] ";
  line += progress_counts(p);
  if (p.page > 0) {
    line += "  ";
    line += tr("{1}ページ目", p.page);
  }
  line += "  ";
  line += p.name;
  // One column spare: writing the last one would wrap on some terminals.
  return fit(line, std::max(columns - 1, 1));
}

CliGui::CliGui(Mode mode, bool bar, std::FILE* bar_out)
    : mode_(mode), bar_(bar), bar_out_(bar_out) {}

void CliGui::report(const ErrorReport& report) noexcept {
  errors_ = true;
  Gui::report(report);
}

void CliGui::mes(const std::string& text, int select) {
  // select 2 (empty the log) and 3 (the page field) have nothing to show
  // here: the terminal keeps what was written, and the bar shows the page.
  if (select != 1) return;
  std::lock_guard<std::mutex> hold(lock_);
  erase_locked();
  std::string line = text + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (active_) draw_locked();
}

void CliGui::progress(const Progress& p) {
  if (!bar_) return;
  std::lock_guard<std::mutex> hold(lock_);
  last_ = p;
  const bool ends = p.phase == Progress::Phase::finished || p.phase == Progress::Phase::stopped;
  const bool begins = p.phase == Progress::Phase::started && !active_;
  active_ = !ends;
  if (p.phase == Progress::Phase::stopped) {
    erase_locked();
    return;
  }
  if (ends || begins || std::chrono::steady_clock::now() - drawn_at_ >= kRedrawEvery) draw_locked();
}

void CliGui::clear_bar() {
  std::lock_guard<std::mutex> hold(lock_);
  active_ = false;
  erase_locked();
}

void CliGui::draw_locked() {
  if (!bar_) return;
  std::string line = "\r";
  line += progress_bar(last_, terminal_columns(bar_out_));
  line += "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), bar_out_);
  std::fflush(bar_out_);
  shown_ = true;
  drawn_at_ = std::chrono::steady_clock::now();
}

void CliGui::erase_locked() {
  if (!shown_) return;
  std::fputs("\r\x1b[K", bar_out_);
  std::fflush(bar_out_);
  shown_ = false;
}

void CliGui::request_event(const RequestEvent& e) noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (e.phase == RequestEvent::Phase::started && first_started_ == decltype(now){})
    first_started_ = now;
  if (e.phase != RequestEvent::Phase::done) return;
  counts_ += e.counts;
  ++ended_;
  last_ended_ = now;
}

std::string CliGui::summary() {
  std::lock_guard<std::mutex> hold(lock_);
  if (ended_ == 0) return "";
  const auto from = first_started_ == decltype(first_started_){} ? last_ended_ : first_started_;
  return counts_summary(counts_, last_ended_ - from);
}

}  // namespace quillaby::cli
