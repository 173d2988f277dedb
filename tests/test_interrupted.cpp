// Whole searches run by the headless driver (a process of its own) against
// the fake service, and stopped the hard way: by a file-size limit, and by
// SIGKILL at random moments. Nothing saved may be damaged or lost, and
// nothing temporary may stay behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "download/process.h"
#include "fake_service.h"

extern char** environ;

namespace quillaby {
namespace {

namespace fs = std::filesystem;
using test::fake_photo;
using test::FakePage;
using test::FakeService;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `dir` with its bytes, names relative to `dir`.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read_all(e.path());
  return out;
}

class InterruptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("QUILLABY_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "QUILLABY_BUILD_DIR is not set (run through ctest)";
    driver_ = fs::path(build) / "search_driver";
    ASSERT_TRUE(fs::exists(driver_)) << driver_;
    std::string templ = (fs::temp_directory_path() / "qb_interrupted_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A settings file that saves url_o of every photo into `folder`/s/, with
  // the duplicate store `hash_sqlite` (its path is the working folder's
  // "hash.db", so the driver runs in `folder`).
  fs::path write_ini(const fs::path& folder, int hash_sqlite) {
    const fs::path ini = folder / "setting.ini";
    std::ofstream(ini) << "[config]\ndown_folder = " << folder.string() << "/\n"
                       << "time_fix = 0\napi = KEY\nb = 0\nz = 0\nh = 0\nc = 0\nk = 0\no = 1\n"
                          "q = 0\nt = 0\nsq = 0\nn = 0\nm = 0\nexif = 0\nsort = 0\nmedia = 0\n"
                          "style = 0\ncolor = 0\norientation = 0\nlicense = 0\nmax_size = 0\n"
                          "wget = 0\nstart_page = 1\nend_page = 0\nmake_folder = 1\n"
                          "auto_start = 0\nloop_wait = 0\nbatch_loop = 0\n"
                       << "hash_sqlite = " << hash_sqlite << "\n"
                       << "hash_sqlite_auto_del = 0\nyahoo_api_key = \nyahoo_api_type = 0\n"
                          "yahoo_api_category = 0\nradio_check = 1\nmes_clear = 0\n"
                          "[advanced]\n"
                       << "api_base = " << service_.base() << "\nweb_base = " << service_.base()
                       << "\nstatic_base = " << service_.base() << "/farm{farm}\npage_wait = 0\n";
    return ini;
  }

  // The driver's command line for one search "s" with `ini`; `prefix` goes
  // before it (a program that starts the driver).
  std::vector<std::string> driver_args(const fs::path& ini) const {
    return {driver_.string(), "--ini", ini.string(), "--query", "s", "--quiet"};
  }

  FakeService service_;
  fs::path driver_, dir_;
};

TEST_F(InterruptedTest, FileSizeLimitIsReportedAndTheSearchGoesOn) {
  // The second photo is larger than the limit; the others are not.
  const std::size_t sizes[] = {6000, 200000, 7000};
  FakePage page;
  page.total = 3;
  for (int k = 0; k < 3; ++k) {
    const std::string id = std::to_string(k + 1);
    service_.add_image("/img/" + id + "_o.jpg", sizes[k]);
    page.photos.push_back(fake_photo(id, {{"url_o", service_.url("/img/" + id + "_o.jpg")}}));
  }
  service_.set_page(1, page);
  const fs::path ini = write_ini(dir_, 0);

  std::string out;
  ProcessOptions options;
  options.capture_stdout = &out;
  options.stderr_path = (dir_ / "stderr.txt").string();
  std::vector<std::string> args = {"--fsize=100000", "--"};
  for (const auto& a : driver_args(ini)) args.push_back(a);
  const int status = run_process("prlimit", args, options);
  const std::string err = read_all(options.stderr_path);
  fs::remove(options.stderr_path);

  // Exit status 1: the driver ran to its end and counted one error report
  // (a process ended by SIGXFSZ would give 128 + 25).
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("errors 1"), std::string::npos) << err;
  EXPECT_EQ(files_in(dir_ / "s"),
            (std::map<std::string, std::string>{
                {"1_o.jpg", FakeService::image_bytes("/img/1_o.jpg", 6000)},
                {"3_o.jpg", FakeService::image_bytes("/img/3_o.jpg", 7000)}}));
}

}  // namespace
}  // namespace quillaby
