#include "download/post.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/install_paths.h"
#include "core/settings.h"
#include "download/naming.h"
#include "download/process.h"

namespace quillaby {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExifTool = "exif_write.exe";

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// Reads between `min` and `max` decimal digits at `pos`, as the strptime
// directives do (%Y takes four here, the others one or two).
bool digits(const std::string& text, size_t& pos, int min, int max, int& value) {
  value = 0;
  int n = 0;
  while (n < max && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= min;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

bool literal(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The longest text the system passes as one argument (MAX_ARG_STRLEN, its
// final NUL included).
constexpr std::size_t kArgumentMax = 32 * 4096 - 1;

// Throws unless `path` is a file of the download folder itself: not a
// symbolic link, in a folder that resolves to one inside the download
// folder. A link planted there would make a post-step write elsewhere.
void check_inside_download_folder(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec)))
    throw FileError(path + ": is a symbolic link; left alone");
  const std::string& base_text = settings().local_folder;
  const fs::path base = fs::canonical(base_text.empty() ? "." : base_text, ec);
  const fs::path folder =
      ec ? fs::path()
         : fs::canonical(
               fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path(),
               ec);
  if (ec) throw FileError(path + ": its folder cannot be resolved: " + ec.message());
  const auto [b, f] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
  if (b != base.end())
    throw FileError(path + ": lies outside the download folder " + base.string() + "; left alone");
}

bool post_process(const std::string& img_url, const std::string& hozon_path, const PhotoMeta& meta,
                  bool times_of_absent_file, Gui& gui) {
  const bool rewritten = exif_write(img_url, hozon_path, meta, gui);
  std::error_code ec;
  if (times_of_absent_file || fs::exists(fs::symlink_status(hozon_path, ec)))
    time_fix_sub(hozon_path, meta.datetaken, gui);
  return rewritten;
}

}  // namespace

std::time_t parse_datetaken(const std::string& datetaken) {
  // "YYYY-MM-DD HH:MM:SS" and nothing else: a zone or fractions after the
  // seconds make the whole text unusable rather than silently dropped.
  std::tm tm{};
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  const bool ok = digits(datetaken, pos, 4, 4, year) && literal(datetaken, pos, '-') &&
                  digits(datetaken, pos, 1, 2, month) && literal(datetaken, pos, '-') &&
                  digits(datetaken, pos, 1, 2, day) && literal(datetaken, pos, ' ') &&
                  digits(datetaken, pos, 1, 2, hour) && literal(datetaken, pos, ':') &&
                  digits(datetaken, pos, 1, 2, minute) && literal(datetaken, pos, ':') &&
                  digits(datetaken, pos, 1, 2, second) && pos == datetaken.size();
  // A date that does not exist (February 30) is refused, not rolled over; the
  // seconds allow the leap seconds strptime allows.
  if (!ok || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 61)
    throw ParseError("datetaken \"" + datetaken + "\" does not match \"%Y-%m-%d %H:%M:%S\"");
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the system decides on daylight saving
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0)
    throw ParseError("datetaken \"" + datetaken + "\" is not a representable local time");
  return t;
}

bool after_down(const std::string& img_url, const PhotoMeta& meta, const std::string& fol_st,
                Gui& gui) {
  return post_process(img_url, hozon_path_for(img_url, fol_st), meta, true, gui);
}

bool after_save(const std::string& img_url, const std::string& hozon_path, const PhotoMeta& meta,
                Gui& gui) {
  return post_process(img_url, hozon_path, meta, false, gui);
}

bool exif_write(const std::string& img_url, const std::string& hozon_path, const PhotoMeta& meta,
                Gui& gui) {
  if (settings()._exif != 1) return false;
  // Anywhere in the address, not only as its extension.
  if (img_url.find("jpg") == std::string::npos && img_url.find("JPG") == std::string::npos)
    return false;
  // The working folder's own copy first; an installed program has one in
  // its private folder.
  const std::string tool = find_tool(kExifTool);
  if (tool.empty()) {
    gui.mes(tr(":exif_write.exeがありません。"), 1);
    return false;
  }
  if (!exists(hozon_path)) {
    gui.mes(hozon_path + tr(":exif_write.exeがありません。"), 1);
    return false;
  }
  try {
    check_inside_download_folder(hozon_path);
    // The tool takes its five arguments by position and reads none of them as
    // an option, so they go as they are; on Linux the file-system encoding is
    // UTF-8, the encoding the texts already have. The date taken and the
    // place go only when there is one to give; the tool adds them only to a
    // file that lacks them. A text the system would not pass as an argument
    // goes, with the others, on standard input, each ended by a NUL (which no
    // text holds), and the path alone as argument. A failed run has said why
    // on standard error and left the file as it was; the log names the file.
    std::vector<std::string> texts = {meta.title, meta.tags, meta.description, meta.ownername};
    const std::string taken = meta.datetaken_unknown ? "" : meta.datetaken;
    if (!taken.empty() || !meta.latitude.empty() || !meta.longitude.empty())
      texts.insert(texts.end(), {taken, meta.latitude, meta.longitude});
    const bool too_long = std::any_of(texts.begin(), texts.end(),
                                      [](const std::string& t) { return t.size() > kArgumentMax; });
    int status = 0;
    if (too_long) {
      std::string input;
      for (const std::string& t : texts) input.append(t).push_back('\0');
      ProcessOptions options;
      options.stdin_text = &input;
      status = run_process(tool, {hozon_path}, options);
    } else {
      std::vector<std::string> args = {hozon_path};
      args.insert(args.end(), texts.begin(), texts.end());
      status = run_process(tool, args);
    }
    if (status != 0)
      throw ProcessError(hozon_path + ": " + kExifTool + " ended with status " +
                         std::to_string(status) + "; the file is left as it was");
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return true;
}

void time_fix_sub(const std::string& hozon_path, const std::string& datetaken, Gui& gui) {
  if (settings().time_fix != 1 || datetaken.empty()) return;
  try {
    const std::time_t t = parse_datetaken(datetaken);
    check_inside_download_folder(hozon_path);
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    if (::utimensat(AT_FDCWD, hozon_path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      throw FileError(hozon_path + ": cannot set its times: " + std::strerror(errno));
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

}  // namespace quillaby
