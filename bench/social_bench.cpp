// social_bench: what [advanced] social costs, against the local fake service
// of the tests. A search of PHOTOS photos (default 10,000) of which COMMENTED
// (default 2,000) have comments (1 to 9 each), every 20th anyone tagged in
// it and every 10th 1 to 120 faves, each photo one file of 4,100 bytes,
// with JSON sidecars. Printed, for each run over the same folder:
//   1. social off: the sidecars' bytes (the base);
//   2. social = comments: the per-photo calls against the least possible
//      (one per commented photo), and the bytes the parts add to disk;
//   3. social = comments,notes,people,faves: the calls against the least
//      possible (a getInfo for every photo, comments, people where tagged,
//      the faves' pages of 50) and the bytes added;
//   4. the same again, nothing changed: the calls (least: none).
// The pacing clock's waits end at once (its budget is counted as always),
// so the runs take the time of their work, not of the hour's limit; the
// cost line each run logs tells the time the limit would take.
//
//   social_bench [--photos N] [--commented N]
//
// Run by hand, never by CI.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "core/settings.h"
#include "core/stop.h"
#include "fake_service.h"
#include "fake_social.h"
#include "options.h"
#include "recording_gui.h"
#include "search/pacing.h"
#include "search/page_loop.h"
#include "search/sidecar_step.h"

namespace {

using quillaby::bench::option;

using namespace quillaby;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSocialMethods[] = {"flickr.photos.comments.getList", "flickr.photos.getInfo",
                                          "flickr.photos.people.getList",
                                          "flickr.photos.getFavorites"};

struct Run {
  long long calls = 0;
  unsigned long long json_bytes = 0;
  std::string cost_line;
  double seconds = 0;
};

unsigned long long sidecar_bytes(const std::string& dir) {
  unsigned long long total = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") total += fs::file_size(e.path());
  return total;
}

Run run(test::FakeService& service, const std::string& dir, const std::string& social) {
  test::RecordingGui gui;
  setting_from_file("/nonexistent/setting.ini", gui);
  Settings& s = settings();
  s.local_folder = dir + "/";
  s.api_st = "BENCHKEY";
  s.page_wait = 0.0;
  s._o = 1;
  s.metadata_json = true;
  s.social_comments = social.find("comments") != std::string::npos;
  s.social_notes = social.find("notes") != std::string::npos;
  s.social_people = social.find("people") != std::string::npos;
  s.social_faves = social.find("faves") != std::string::npos;
  service.use_as_service();
  service.clear_log();
  reset_api_gate();
  set_gate_clock(test::instant_gate_clock());
  reset_sidecar_run();
  set_run_stop(std::stop_source{});
  gui.set_mode(Mode::search);
  const auto began = std::chrono::steady_clock::now();
  flicker_main_loop("bench", "bench", gui);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (const std::string& t : service.targets())
    for (const char* m : kSocialMethods)
      if (t.find(std::string("method=") + m + "&") != std::string::npos) ++r.calls;
  for (const std::string& line : gui.lines())
    if (line.rfind("コメントなど", 0) == 0 && r.cost_line.empty()) r.cost_line = line;
  if (!gui.error_lines().empty()) std::cerr << "errors: " << gui.error_lines().front() << "\n";
  r.json_bytes = sidecar_bytes(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const long long photos = option(argc, argv, "--photos", 10000);
  const long long commented = option(argc, argv, "--commented", 2000);

  test::FakeService service;
  service.set_compression(false);
  std::vector<json> listed = test::spread_photos(photos, 1262304000, 1420070400, 100001);
  std::map<std::string, test::FakeSocialPhoto> social;
  long long least_comments = 0, least_all = 0;
  for (long long k = 0; k < photos; ++k) {
    json& p = listed[static_cast<std::size_t>(k)];
    const std::string id = p.at("id").get<std::string>();
    const std::string target = "/img/" + id + "_o.jpg";
    service.add_image(target, 4100);
    test::FakeSocialPhoto& f = social[id];
    // Commented photos spread evenly through the list.
    const bool has_comments = k * commented / photos != (k + 1) * commented / photos;
    const long long comments = has_comments ? 1 + k % 9 : 0;
    for (long long c = 0; c < comments; ++c)
      f.comments.push_back(test::fake_comment(id + "-" + std::to_string(c), "w" + std::to_string(c),
                                              "a comment of some length, as people write",
                                              1500000000 + c));
    if (k % 20 == 0) {
      f.has_people = true;
      f.people = {test::fake_person("p" + id, true)};
    }
    const long long faves = k % 10 == 0 ? 1 + k % 120 : 0;
    for (long long v = 0; v < faves; ++v)
      f.faves.push_back(test::fake_fave("v" + std::to_string(v), 1500000000 + v));
    p["url_o"] = service.url(target);
    p["lastupdate"] = "1500000000";
    p["count_comments"] = std::to_string(comments);
    p["count_faves"] = std::to_string(faves);
    least_comments += comments > 0;
    least_all += (comments > 0) + 1 + f.has_people + (faves + 49) / 50;
  }
  service.set_collection(listed);
  test::serve_social(service, social);

  const std::string dir =
      (fs::temp_directory_path() / ("qb-bench-social-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  catalog_options().path = dir + "/catalog.db";

  const Run base = run(service, dir, "");
  const Run comments = run(service, dir, "comments");
  const Run all = run(service, dir, "comments,notes,people,faves");
  const Run again = run(service, dir, "comments,notes,people,faves");
  fs::remove_all(dir);

  std::cout << photos << " photos, " << commented << " with comments; JSON sidecars "
            << base.json_bytes << " bytes (" << base.seconds << " s)\n";
  const auto show = [&](const char* name, const Run& r, long long least,
                        unsigned long long before) {
    std::cout << name << ": " << r.calls << " per-photo calls, least possible " << least
              << ", ratio " << (least > 0 ? static_cast<double>(r.calls) / least : 0.0)
              << "; bytes added " << static_cast<long long>(r.json_bytes - before) << " ("
              << (before > 0 ? static_cast<double>(r.json_bytes - before) / before : 0.0)
              << " of the sidecars before); " << r.seconds << " s\n"
              << "  log: " << (r.cost_line.empty() ? "(no cost line)" : r.cost_line) << "\n";
  };
  show("comments", comments, least_comments, base.json_bytes);
  show("comments,notes,people,faves", all, least_all, comments.json_bytes);
  show("the same again, nothing changed", again, 0, all.json_bytes);
  return 0;
}
