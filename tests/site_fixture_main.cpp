// site_fixture: backups for the browsable copy's browser test and
// benchmarks.
//
//   site_fixture backup DOWN_FOLDER [PHOTOS]
//       backs up the site's account (support/site_backup.h) from a fake
//       service it starts on 127.0.0.1 into DOWN_FOLDER/<username>/, and
//       prints that folder
//   site_fixture synthetic FOLDER PHOTOS [FIRST_ID]
//       writes a backup-shaped folder of PHOTOS small photos directly
//   site_fixture jpegs FOLDER COUNT WIDTH HEIGHT
//       writes COUNT JPEGs of that size (for the thumbnail benchmark)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/settings.h"
#include "core/text.h"
#include "recording_gui.h"
#include "site_backup.h"

int main(int argc, char** argv) {
  using namespace quillaby;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "synthetic" && argc >= 4) {
    const auto n = parse_whole(argv[3]);
    const auto first = argc > 4 ? parse_whole(argv[4]) : std::optional<long long>(100001);
    if (!n || !first) return 2;
    test::write_synthetic_backup(argv[2], *n, *first);
    return 0;
  }
  if (what == "jpegs" && argc >= 6) {
    const auto n = parse_whole(argv[3]), w = parse_whole(argv[4]), h = parse_whole(argv[5]);
    if (!n || !w || !h) return 2;
    std::filesystem::create_directories(argv[2]);
    for (long long k = 0; k < *n; ++k) {
      std::ofstream(std::string(argv[2]) + "/" + std::to_string(k) + ".jpg", std::ios::binary)
          << test::jpeg_bytes(static_cast<int>(*w), static_cast<int>(*h), static_cast<int>(k));
    }
    return 0;
  }
  if (what != "backup" || argc < 3) {
    std::cerr
        << "usage: site_fixture backup DOWN_FOLDER [PHOTOS] | synthetic FOLDER PHOTOS [FIRST_ID]\n";
    return 2;
  }
  const auto n = argc > 3 ? parse_whole(argv[3]) : std::optional<long long>(16);
  if (!n) return 2;
  test::RecordingGui gui;
  test::FakeService service;
  setting_from_file("/nonexistent/setting.ini", gui);
  std::filesystem::create_directories(argv[2]);
  settings().local_folder = std::filesystem::absolute(argv[2]).string();
  settings().page_wait = 0.0;
  settings().retries = 0;
  service.use_as_service();
  test::sign_in_to_fake();
  const test::FakeAccount account = test::site_account(service, *n);
  test::serve_site_account(service, account);
  test::back_up_site_account(account, gui);
  if (gui.error_reports() != 0) {
    for (const std::string& e : gui.error_texts()) std::cerr << e << "\n";
    return 1;
  }
  std::cout << test::site_account_folder(settings().local_folder) << "\n";
  return 0;
}
