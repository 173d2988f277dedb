#include "core/temp_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "core/errors.h"
#include "core/gui.h"
#include "core/text.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = ".quillaby-";
constexpr char kSuffix[] = ".part";

// Digits only, at least one, no leading zero unless it is "0": the way
// temp_path_beside writes them, so no other name is taken for ours.
std::optional<long long> plain_number(std::string_view text) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return parse_digits(text);
}

// When the process started, in seconds since the epoch (to about a second),
// from /proc; nothing when it cannot be read.
std::optional<time_t> process_start(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name in parentheses may hold spaces; the fields after the
  // last ")" start with the third (state); starttime is the 22nd.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  long long ticks = 0;
  for (int n = 3; n <= 22 && fields >> field; ++n)
    if (n == 22) ticks = parse_digits(field).value_or(0);
  if (ticks <= 0) return std::nullopt;

  std::ifstream proc_stat("/proc/stat");
  long long boot = -1;
  while (std::getline(proc_stat, line))
    if (line.rfind("btime ", 0) == 0) boot = parse_whole(line.substr(6), true).value_or(-1);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return std::nullopt;
  return static_cast<time_t>(boot + ticks / hz);
}

}  // namespace

std::string temp_path_beside(const std::string& final_path) {
  static std::atomic<unsigned long> serial{0};
  const unsigned long n = serial.fetch_add(1);
  const std::string folder = final_path.substr(0, final_path.rfind('/') + 1);
  return folder + kPrefix + std::to_string(::getpid()) + "-" + std::to_string(n) + kSuffix;
}

pid_t temp_name_pid(const std::string& name) {
  const std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0)
    return 0;
  const std::string middle = name.substr(prefix, name.size() - prefix - suffix);
  const auto dash = middle.find('-');
  if (dash == std::string::npos) return 0;
  const auto pid = plain_number(std::string_view(middle).substr(0, dash));
  if (!pid || !plain_number(std::string_view(middle).substr(dash + 1))) return 0;
  if (*pid == 0 || *pid > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(*pid);
}

bool temp_writer_may_run(pid_t pid, time_t mtime) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // Allowance for the clock being set between the file's last write and
  // now, which moves the computed start of every process.
  constexpr time_t kSlack = 60;
  try {
    const auto start = process_start(pid);
    if (start && *start > mtime + kSlack) return false;
  } catch (const std::exception&) {
    // An unreadable /proc entry proves nothing: keep the file.
  }
  return true;
}

namespace {

// Calls `visit` with the path and status of each regular file of `folder`
// that has our temporary form and whose writer no longer runs.
void each_stale_temporary(const std::string& folder,
                          const std::function<void(const fs::path&, const struct stat&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? "." : folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t pid = temp_name_pid(name);
    if (pid == 0) continue;
    struct stat st {};
    // Only a regular file of ours, never what a link points to.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (temp_writer_may_run(pid, st.st_mtime)) continue;
    visit(it->path(), st);
  }
}

}  // namespace

int remove_stale_temporaries(const std::string& folder, Gui& gui,
                             const std::function<void(const std::string&)>& placed) {
  int removed = 0;
  each_stale_temporary(folder, [&](const fs::path& path, const struct stat& st) {
    try {
      if (st.st_nlink > 1 && placed) placed(path.string());
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw FileError(path.string() +
                        ": cannot remove a stale temporary file: " + std::strerror(errno));
      ++removed;
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  });
  return removed;
}

int remove_stale_unplaced_temporaries(const std::string& folder) {
  int removed = 0;
  each_stale_temporary(folder, [&](const fs::path& path, const struct stat& st) {
    if (st.st_nlink == 1 && ::unlink(path.c_str()) == 0) ++removed;
  });
  return removed;
}

}  // namespace quillaby
