// The browsable copy's benchmark driver (bench/site.sh runs it):
//
//   site_bench build FOLDER [public]
//       builds the site of the backup at FOLDER; prints "seconds written images photos"
//   site_bench thumbs SOURCE_FOLDER OUT_FOLDER THREADS
//       makes a 240-px thumbnail of every .jpg of SOURCE_FOLDER as the site
//       does; prints "seconds images"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gui.h"
#include "core/text.h"
#include "site/images.h"
#include "site/site.h"

namespace {

class QuietGui : public quillaby::Gui {
 public:
  void mes(const std::string& text, int) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  quillaby::Mode mode() const override { return quillaby::Mode::user; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string what = argc > 1 ? argv[1] : "";
  QuietGui gui;
  if (what == "build" && argc >= 3) {
    quillaby::SiteOptions options;
    options.public_only = argc > 3 && std::string(argv[3]) == "public";
    const auto start = std::chrono::steady_clock::now();
    const quillaby::SiteResult r = quillaby::build_site(argv[2], options, gui);
    std::printf("%.3f %zu %lld %lld\n", seconds_since(start), r.written.size(), r.images, r.photos);
    return 0;
  }
  if (what == "thumbs" && argc >= 5) {
    const auto threads = quillaby::parse_whole(argv[4]);
    if (!threads) return 2;
    std::vector<quillaby::site::ImageJob> jobs;
    std::vector<fs::path> sources;
    for (const auto& e : fs::directory_iterator(argv[2]))
      if (e.path().extension() == ".jpg") sources.push_back(e.path());
    std::sort(sources.begin(), sources.end());
    fs::create_directories(argv[3]);
    for (const fs::path& p : sources) {
      quillaby::site::ImageJob job;
      job.source = p.string();
      job.target = (fs::path(argv[3]) / p.filename()).string();
      jobs.push_back(std::move(job));
    }
    const auto start = std::chrono::steady_clock::now();
    quillaby::site::make_images(jobs, static_cast<int>(*threads), {});
    const double took = seconds_since(start);
    const auto made = std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j.ok; });
    std::printf("%.3f %ld\n", took, static_cast<long>(made));
    return made == static_cast<long>(jobs.size()) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: site_bench build FOLDER [public] | thumbs SOURCE OUT THREADS\n");
  return 2;
}
