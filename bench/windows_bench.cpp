// windows_bench: the requests a search past the service's 4,000-result cap
// costs. A 50,000-result search whose uploads spread evenly over 5 years runs
// against the local fake service with every size off, so only search
// requests are made; the figure is the requests used against the least
// possible (50,000 / 500 = 100 pages), and the photos reached.
//
//   windows_bench [--photos N] [--years Y]
//
// Run by hand (bench/run_all.sh runs it too), never by CI. The exit status is
// 0 when every run reached every photo within 1.25 times the least requests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>

#include "core/settings.h"
#include "core/stop.h"
#include "fake_service.h"
#include "options.h"
#include "recording_gui.h"
#include "search/pacing.h"
#include "search/page_loop.h"

namespace {

using quillaby::bench::option;

using namespace quillaby;

struct Figures {
  long long requests = 0;
  long long reached = 0;
};

Figures run_search(test::FakeService& service, long long sort, const std::string& dir) {
  test::RecordingGui gui;
  setting_from_file("/nonexistent/setting.ini", gui);
  Settings& s = settings();
  s.local_folder = dir;
  s.api_st = "BENCHKEY";
  s.page_wait = 0.0;
  s.sort = sort;
  s._normal = 0;
  s.max_size = 0;
  s._o = s._k = s._h = s._b = s._c = s._z = s._t = s._n = s._q = s._sq = 0;
  service.use_as_service();
  service.clear_log();
  reset_api_gate();
  set_run_stop(std::stop_source{});
  gui.set_mode(Mode::search);
  gui.clear();
  flicker_main_loop("bench", "bench", gui);
  Figures f;
  f.requests = static_cast<long long>(service.search_targets().size());
  f.reached = gui.progress_reports().empty() ? 0 : gui.progress_reports().back().count;
  if (gui.error_reports() != 0) std::cerr << "errors reported: " << gui.error_reports() << "\n";
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long long photos = option(argc, argv, "--photos", 50000);
  const long long years = option(argc, argv, "--years", 5);
  const long long last = 1760000000;  // October 2025
  const long long first = last - years * 365 * 86400;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("qb-windows-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);

  test::FakeService service;
  service.set_compression(false);
  service.set_collection(test::spread_photos(photos, first, last));
  const long long least = (photos + 499) / 500;
  std::cout << photos << " results spread evenly over " << years
            << " years; least possible requests " << least << " (pages of 500)\n";
  bool met = true;
  for (const auto& [sort, label] : {std::pair<long long, const char*>{0, "newest first (sort 0)"},
                                    {1, "oldest first (sort 1)"},
                                    {6, "relevance (sort 6)"}}) {
    const Figures f = run_search(service, sort, dir);
    const double ratio = static_cast<double>(f.requests) / static_cast<double>(least);
    std::cout << "  " << label << ": " << f.requests << " requests, ratio " << std::fixed
              << std::setprecision(2) << ratio << " (target <= 1.25); photos reached " << f.reached
              << " of " << photos << "\n";
    met = met && ratio <= 1.25 && f.reached == photos;
  }
  std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
