// Whole searches run by the headless driver (a process of its own) against
// the fake service, and stopped the hard way: by a file-size limit, and by
// SIGKILL at random moments. Nothing saved may be damaged or lost, and
// nothing temporary may stay behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "catalog/catalog.h"
#include "core/md5.h"
#include "download/process.h"
#include "fake_service.h"
#include "fake_social.h"
#include "test_files.h"

extern char** environ;

namespace quillaby {
namespace {

using test::read_all;

namespace fs = std::filesystem;
using test::fake_photo;
using test::FakePage;
using test::FakeService;

// Every file under `dir` with its bytes, names relative to `dir`.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read_all(e.path());
  return out;
}

// Starts `args` (program first) in folder `cwd`, its standard output
// discarded and its standard error into `err_path`.
pid_t spawn_in(const fs::path& cwd, const std::vector<std::string>& args,
               const fs::path& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// Waits for `pid` at most `limit`; kills it when the time is up. Returns
// its wait status, or -1 when it had to be killed.
int wait_at_most(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// One owner for the test's own look at a store.
struct Store {
  explicit Store(const fs::path& path) { sqlite3_open(path.c_str(), &db); }
  ~Store() { sqlite3_close(db); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // The first column of every row of `sql`.
  std::vector<std::string> column(const char* sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW && out.size() < 100000)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* db = nullptr;
};

void create_store(const fs::path& path) {
  Store store(path);
  ASSERT_EQ(sqlite3_exec(store.db, "CREATE TABLE table1(hash TEXT);", nullptr, nullptr, nullptr),
            SQLITE_OK);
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

  // A page of `n` photos whose url_o files are 5 to 30 kB.
  void serve_photos(int n) {
    FakePage page;
    page.total = n;
    for (int id = 1; id <= n; ++id) {
      const std::string target = "/img/" + std::to_string(id) + "_o.jpg";
      service_.add_image(target, std::size_t{5000} + (id * 7919u) % 25000);
      page.photos.push_back(fake_photo(std::to_string(id), {{"url_o", service_.url(target)}}));
    }
    service_.set_page(1, page);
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

TEST_F(InterruptedTest, KilledAtRandomMomentsLosesNothingAndLeavesNothing) {
  // 500 photos of one page, 5 to 30 kB each; every tenth has the same
  // content as the photo three before it, so the duplicate store deletes it.
  constexpr int kPhotos = 500;
  const auto size_of = [](int id) { return std::size_t{5000} + (id * 7919u) % 25000; };
  FakePage page;
  page.total = kPhotos;
  for (int id = 1; id <= kPhotos; ++id) {
    const std::string target = "/img/" + std::to_string(id) + "_o.jpg";
    if (id % 10 == 0) {
      const int same = id - 3;
      test::FakeFile f;
      f.body = FakeService::image_bytes("/img/" + std::to_string(same) + "_o.jpg", size_of(same));
      service_.add_file(target, f);
    } else {
      service_.add_image(target, size_of(id));
    }
    page.photos.push_back(fake_photo(std::to_string(id), {{"url_o", service_.url(target)}}));
  }
  service_.set_page(1, page);

  const auto run_dir = [&](const std::string& name) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    create_store(folder / "hash.db");
    return folder;
  };
  constexpr std::chrono::seconds kRunLimit(300);

  // The uninterrupted run.
  const fs::path whole = run_dir("whole");
  const auto began = std::chrono::steady_clock::now();
  const pid_t first = spawn_in(whole, driver_args(write_ini(whole, 1)), whole / "err.txt");
  ASSERT_GT(first, 0);
  const int first_status = wait_at_most(first, kRunLimit);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0)
      << read_all(whole / "err.txt");
  const auto expected = files_in(whole / "s");
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kPhotos - kPhotos / 10));

  // The same search, killed again and again at random moments, then run to
  // its end.
  const fs::path killed = run_dir("killed");
  const auto args = driver_args(write_ini(killed, 1));
  std::mt19937 gen(20261215);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  std::uniform_int_distribution<long long> moment(0, std::max<long long>(span / 8, 1000));
  int kills = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = spawn_in(killed, args, killed / "err.txt");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(gen)));
    if (::kill(pid, SIGKILL) == 0) ++kills;
    ASSERT_NE(wait_at_most(pid, kRunLimit), -1);
  }
  const pid_t last = spawn_in(killed, args, killed / "err.txt");
  ASSERT_GT(last, 0);
  const int last_status = wait_at_most(last, kRunLimit);
  EXPECT_TRUE(WIFEXITED(last_status) && WEXITSTATUS(last_status) == 0)
      << read_all(killed / "err.txt");
  EXPECT_GT(kills, 0);

  // Every file byte for byte as the uninterrupted run saved it; nothing
  // partial, nothing temporary.
  const auto got = files_in(killed / "s");
  std::set<std::string> missing, extra, different;
  for (const auto& [name, bytes] : expected) {
    const auto it = got.find(name);
    if (it == got.end()) {
      missing.insert(name);
    } else if (it->second != bytes) {
      different.insert(name);
    }
  }
  for (const auto& [name, bytes] : got)
    if (!expected.count(name)) extra.insert(name);
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << *missing.begin();
  EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first " << *extra.begin();
  EXPECT_TRUE(different.empty()) << different.size() << " differ, first " << *different.begin();

  // The store is sound and holds exactly one digest per kept file.
  Store store(killed / "hash.db");
  EXPECT_EQ(store.column("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  std::multiset<std::string> stored;
  for (auto& h : store.column("SELECT hash FROM table1;")) stored.insert(h);
  std::multiset<std::string> kept;
  for (const auto& [name, bytes] : got) {
    Md5 md5;
    md5.update(bytes.data(), bytes.size());
    kept.insert(md5.hex());
  }
  std::vector<std::string> without_digest, without_file;
  std::set_difference(kept.begin(), kept.end(), stored.begin(), stored.end(),
                      std::back_inserter(without_digest));
  std::set_difference(stored.begin(), stored.end(), kept.begin(), kept.end(),
                      std::back_inserter(without_file));
  EXPECT_TRUE(without_digest.empty()) << without_digest.size() << " kept files have no digest";
  EXPECT_TRUE(without_file.empty()) << without_file.size() << " digests have no kept file";
  EXPECT_EQ(stored.size(), got.size());
}

// Rows of the catalogue whose file is missing or holds other bytes, and
// kept files without a row; the catalogue's paths are below `folder`.
struct CatalogueDrift {
  std::set<std::string> without_file, without_row;
};
CatalogueDrift catalogue_drift(const fs::path& folder) {
  CatalogueDrift drift;
  std::map<std::string, std::string> recorded;
  catalog_options().path = (folder / "catalog.db").string();
  Catalog(catalog_options().path).each_file([&](const CatalogFile& f) {
    recorded[f.path] = f.md5;
  });
  catalog_options() = CatalogOptions{};
  const auto files =
      fs::exists(folder / "s") ? files_in(folder / "s") : std::map<std::string, std::string>{};
  for (const auto& [path, md5] : recorded) {
    const auto it = files.find(path.substr(2));
    Md5 digest;
    if (it != files.end()) digest.update(it->second.data(), it->second.size());
    if (it == files.end() || digest.hex() != md5) drift.without_file.insert(path);
  }
  // Temporaries of transfers in flight are the next run's to remove.
  for (const auto& [name, bytes] : files)
    if (name.rfind(".quillaby-", 0) != 0 && !recorded.count("s/" + name))
      drift.without_row.insert(name);
  return drift;
}

TEST_F(InterruptedTest, KilledAtRandomMomentsTheCatalogueNeverNamesAFileItLacks) {
  constexpr int kPhotos = 300;
  serve_photos(kPhotos);
  auto args = driver_args(write_ini(dir_, 0));
  args.insert(args.end(), {"--catalog", "catalog.db"});
  constexpr std::chrono::seconds kRunLimit(300);

  // Killed each time once a few more files are in place than before, a
  // random moment later.
  const auto placed = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / "s", ec), end; !ec && it != end; it.increment(ec))
      n += it->path().filename().string().rfind(".quillaby-", 0) != 0;
    return n;
  };
  std::mt19937 gen(20261216);
  std::uniform_int_distribution<int> jitter(0, 3000);
  int kills = 0;
  for (int round = 0; round < 15; ++round) {
    const std::size_t target = static_cast<std::size_t>((round + 1) * kPhotos / 16);
    const pid_t pid = spawn_in(dir_, args, dir_ / "err.txt");
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    int status = 0;
    while (placed() < target && ::waitpid(pid, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::microseconds(jitter(gen)));
    if (::kill(pid, SIGKILL) == 0) ++kills;
    wait_at_most(pid, kRunLimit);
    // Never a row without its file; at most the files of the photo in
    // flight without their rows.
    const CatalogueDrift drift = catalogue_drift(dir_);
    EXPECT_TRUE(drift.without_file.empty()) << round << ": " << *drift.without_file.begin();
    EXPECT_LE(drift.without_row.size(), 1u) << round;
  }
  EXPECT_GT(kills, 0);

  // The next run repairs what the kills left: every kept file has its row.
  const pid_t last = spawn_in(dir_, args, dir_ / "err.txt");
  ASSERT_GT(last, 0);
  const int status = wait_at_most(last, kRunLimit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(dir_ / "err.txt");
  EXPECT_EQ(files_in(dir_ / "s").size(), static_cast<std::size_t>(kPhotos));
  const CatalogueDrift drift = catalogue_drift(dir_);
  EXPECT_TRUE(drift.without_file.empty());
  EXPECT_TRUE(drift.without_row.empty()) << drift.without_row.size() << " files have no row";
}

TEST_F(InterruptedTest, KilledDuringTheSocialPassNoFinishedPhotoIsLostOrAskedAgain) {
  // 40 photos with 1 to 5 comments each.
  constexpr int kPhotos = 40;
  const auto comments_of = [](int id) { return id % 5 + 1; };
  FakePage page;
  page.total = kPhotos;
  std::map<std::string, test::FakeSocialPhoto> social;
  for (int id = 1; id <= kPhotos; ++id) {
    const std::string sid = std::to_string(id);
    const std::string target = "/img/" + sid + "_o.jpg";
    service_.add_image(target, 6000);
    page.photos.push_back(fake_photo(sid, {{"url_o", service_.url(target)},
                                           {"lastupdate", "1600000000"},
                                           {"count_comments", comments_of(id)}}));
    for (int k = 0; k < comments_of(id); ++k)
      social[sid].comments.push_back(
          test::fake_comment(sid + "-" + std::to_string(k), "w", "text", 1600000000 + k));
  }
  service_.set_page(1, page);
  test::serve_social(service_, social);
  const fs::path ini = write_ini(dir_, 0);
  std::ofstream(ini, std::ios::app) << "metadata = json\nsocial = comments\n";
  auto args = driver_args(ini);
  args.insert(args.end(), {"--catalog", "catalog.db"});
  constexpr std::chrono::seconds kRunLimit(300);

  // The photos whose sidecar holds their comments, and whether each holds
  // them whole.
  const auto with_comments = [&] {
    std::set<std::string> out;
    for (int id = 1; id <= kPhotos; ++id) {
      const fs::path path = dir_ / "s" / (std::to_string(id) + ".json");
      const std::string text = read_all(path);
      if (text.empty()) continue;
      const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
      EXPECT_TRUE(doc.is_object()) << path << ": " << text;
      if (!doc.is_object() || !doc.contains("comments")) continue;
      EXPECT_EQ(doc["comments"]["items"].size(), static_cast<std::size_t>(comments_of(id))) << path;
      out.insert(std::to_string(id));
    }
    return out;
  };
  // The photos the catalogue notes done: each must have its comments.
  const auto recorded_done = [&] {
    Store store(dir_ / "catalog.db");
    const auto ids = store.column("SELECT photo_id FROM social WHERE done_parts IS NOT NULL;");
    return std::set<std::string>(ids.begin(), ids.end());
  };

  std::mt19937 gen(20270102);
  std::uniform_int_distribution<int> jitter(0, 3000);
  int kills = 0;
  for (int round = 0; round < 8; ++round) {
    const std::size_t target = static_cast<std::size_t>((round + 1) * kPhotos / 10);
    const pid_t pid = spawn_in(dir_, args, dir_ / "err.txt");
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    int status = 0;
    while (with_comments().size() < target && ::waitpid(pid, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::this_thread::sleep_for(std::chrono::microseconds(jitter(gen)));
    if (::kill(pid, SIGKILL) == 0) ++kills;
    wait_at_most(pid, kRunLimit);
    const auto done = recorded_done();
    const auto written = with_comments();
    for (const std::string& id : done) EXPECT_TRUE(written.count(id)) << round << ": " << id;
  }
  EXPECT_GT(kills, 0);

  // The last run asks only for the photos not noted done.
  const auto done_before = recorded_done();
  service_.clear_log();
  const pid_t last = spawn_in(dir_, args, dir_ / "err.txt");
  ASSERT_GT(last, 0);
  const int status = wait_at_most(last, kRunLimit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(dir_ / "err.txt");
  EXPECT_EQ(with_comments().size(), static_cast<std::size_t>(kPhotos));
  EXPECT_EQ(recorded_done().size(), static_cast<std::size_t>(kPhotos));
  long long asked = 0;
  for (const std::string& t : service_.targets()) {
    if (t.find("method=flickr.photos.comments.getList") == std::string::npos) continue;
    ++asked;
    for (const std::string& id : done_before) EXPECT_FALSE(t.ends_with("&photo_id=" + id)) << t;
  }
  EXPECT_EQ(asked, static_cast<long long>(kPhotos - done_before.size()));
}

}  // namespace
}  // namespace quillaby
