// catalog_bench: what the catalogue saves and costs, against the local fake
// service of the tests.
//   - The re-run of a 50,000-photo search with 10 new photos: its requests
//     and time, against the same re-run walking everything (--full).
//   - A 50,000-result search stopped after 50 requests and run again: the
//     requests over both runs against the least possible (100 pages of 500).
//   - The check (--verify's work) of 10,000 catalogued files of 200 KB,
//     against md5sum over the same files, medians of 3 each.
//
//   catalog_bench [--photos N] [--files N]
//
// Run by hand (bench/run_all.sh runs it too), never by CI. Every size but
// url_o is off, and only the new photos offer it, so the searches cost
// search requests and the new photos' files alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/verify.h"
#include "core/md5.h"
#include "core/settings.h"
#include "core/stop.h"
#include "download/process.h"
#include "fake_service.h"
#include "options.h"
#include "recording_gui.h"
#include "search/pacing.h"
#include "search/page_loop.h"

namespace {

using quillaby::bench::option;

using namespace quillaby;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Run {
  long long requests = 0;
  long long files = 0;
  double seconds = 0;
};

// One search "bench" through the page loop; `stop_after` requests, when
// set, stop it.
Run run_search(test::FakeService& service, const std::string& dir, long long stop_after = 0) {
  test::RecordingGui gui;
  setting_from_file("/nonexistent/setting.ini", gui);
  Settings& s = settings();
  s.local_folder = dir + "/";
  s.api_st = "BENCHKEY";
  s.page_wait = 0.0;
  s._o = 1;
  service.use_as_service();
  service.clear_log();
  service.on_search([&service, stop_after](long long) {
    if (stop_after > 0 && static_cast<long long>(service.search_targets().size()) >= stop_after)
      stop_run();
  });
  reset_api_gate();
  set_run_stop(std::stop_source{});
  gui.set_mode(Mode::search);
  const auto began = Clock::now();
  flicker_main_loop("bench", "bench", gui);
  Run r;
  r.seconds = seconds_since(began);
  r.requests = static_cast<long long>(service.search_targets().size());
  r.files = static_cast<long long>(service.file_targets().size());
  if (gui.error_reports() != 0) std::cerr << "errors reported: " << gui.error_reports() << "\n";
  return r;
}

void forget_catalogue(const std::string& path) {
  for (const char* tail : {"", "-wal", "-shm"}) fs::remove(path + tail);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long long photos = option(argc, argv, "--photos", 50000);
  const long long files = option(argc, argv, "--files", 10000);
  const long long last = 1760000000;  // October 2025
  const long long first = last - 5 * 365 * 86400;
  const std::string dir =
      (fs::temp_directory_path() / ("qb-catalog-bench-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  const std::string catalogue = dir + "/catalog.db";
  catalog_options().path = catalogue;
  bool met = true;

  test::FakeService service;
  service.set_compression(false);
  const long long least = (photos + 499) / 500;

  // The re-run with 10 new photos.
  {
    auto all = test::spread_photos(photos, first, last);
    service.set_collection(all);
    const Run walked = run_search(service, dir);
    const long long now = static_cast<long long>(std::time(nullptr));
    auto fresh = test::spread_photos(10, now - 3600, now - 60, photos + 1);
    for (auto& p : fresh) {
      const std::string target = "/img/" + p["id"].get<std::string>() + "_o.jpg";
      p["url_o"] = service.url(target);
      service.add_image(target, 200000);
    }
    all.insert(all.end(), fresh.begin(), fresh.end());
    service.set_collection(all);
    // The walk of everything first, so that neither re-run meets a cold
    // service: each fetches the 10 new files.
    catalog_options().incremental = false;
    const Run full = run_search(service, dir);
    catalog_options().incremental = true;
    for (auto& p : fresh) fs::remove(dir + "/" + p["id"].get<std::string>() + "_o.jpg");
    const Run rerun = run_search(service, dir);
    std::cout << std::fixed << std::setprecision(2) << "re-run of " << photos
              << " photos with 10 new (first run " << walked.requests << " requests):\n"
              << "  incremental: " << rerun.requests << " requests (target <= 3), " << rerun.files
              << " files, " << rerun.seconds << " s\n"
              << "  --full:      " << full.requests << " requests, " << full.files << " files, "
              << full.seconds
              << " s\n"
              // Each run is one listing: its pages after the first wait 5 s each.
              << "  at the service's pace of 5 s between pages: " << (rerun.requests - 1) * 5
              << " s against " << (full.requests - 1) * 5 << " s\n";
    met = met && rerun.requests <= 3 && rerun.files == 10;
  }

  // The resumed run.
  {
    forget_catalogue(catalogue);
    service.set_collection(test::spread_photos(photos, first, last));
    const Run stopped = run_search(service, dir, 50);
    const Run resumed = run_search(service, dir);
    const double ratio =
        static_cast<double>(stopped.requests + resumed.requests) / static_cast<double>(least);
    std::cout << "search of " << photos << " stopped after " << stopped.requests
              << " requests, then run again: " << resumed.requests << " more; "
              << stopped.requests + resumed.requests << " over both, least possible " << least
              << ", ratio " << ratio << " (target <= 1.3)\n";
    met = met && ratio <= 1.3;
  }

  // The check of `files` files of 200 KB.
  {
    forget_catalogue(catalogue);
    const std::string folder = dir + "/files/";
    fs::create_directories(folder);
    std::mt19937_64 gen(19);
    std::string bytes(200 * 1024, '\0');
    std::vector<std::string> names;
    {
      Catalog c(catalogue);
      c.transaction([&] {
        for (long long k = 0; k < files; ++k) {
          for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto v = gen();
            std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + i);
          }
          const std::string name = std::to_string(k) + "_o.jpg";
          std::ofstream(folder + name, std::ios::binary) << bytes;
          Md5 md5;
          md5.update(bytes.data(), bytes.size());
          c.record({name, std::to_string(k), "o", static_cast<long long>(bytes.size()), md5.hex(),
                    first, std::nullopt, last, std::nullopt, false},
                   std::nullopt);
          names.push_back(name);
        }
      });
    }
    std::vector<double> ours, reference;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> args = {"--"};
      for (const auto& name : names) args.push_back(folder + name);
      std::string sums;
      ProcessOptions options;
      options.capture_stdout = &sums;
      auto began = Clock::now();
      if (run_process("md5sum", args, options) != 0) met = false;
      reference.push_back(seconds_since(began));
      began = Clock::now();
      std::ostringstream out;
      const VerifyCounts counts = verify_catalog(catalogue, folder, out, {});
      ours.push_back(seconds_since(began));
      if (counts.checked != files || counts.missing + counts.changed != 0) {
        std::cerr << "check found " << counts.missing << " missing, " << counts.changed
                  << " changed of " << counts.checked << "\n";
        met = false;
      }
    }
    const double mine = median(ours), theirs = median(reference);
    std::cout << "check of " << files
              << " catalogued files of 200 KB (warm cache, medians of 3): " << mine
              << " s; md5sum of the same files " << theirs << " s; ratio " << mine / theirs << "\n";
  }
  fs::remove_all(dir);
  return met ? 0 : 1;
}
