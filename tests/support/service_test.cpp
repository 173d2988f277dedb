/*
 * Puts the process-wide state that the tests share (settings, request gate, stop source, session,
 * current folder) in a known condition around each test, while one fake service lives for the
 * whole suite. A test runs between SetUp and TearDown of its fixture. WorkFolderTest nests inside
 * ServiceTest: its set-up needs the `dir` made by the base, and its tear-down runs before the
 * base's.
 */
#include "service_test.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "account/session.h"
#include "core/settings.h"
#include "core/stop.h"
#include "dupstore/store.h"
#include "net/http.h"
#include "search/pacing.h"

namespace quillaby::test {

FakeService* ServiceTest::shared_service = nullptr;

void ServiceTest::SetUpTestSuite() { shared_service = new FakeService(); }

void ServiceTest::TearDownTestSuite() {
  delete shared_service;
  shared_service = nullptr;
}

void ServiceTest::SetUp() {
  namespace fs = std::filesystem;
  service.reset();
  setting_from_file("/nonexistent/setting.ini", gui);
  static std::atomic<int> serial{0};
  // The process id keeps test programs running side by side apart, and the serial keeps apart the
  // tests of one process: -0, then -1.
  dir = (fs::temp_directory_path() /
         ("qb-service-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
            .string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  settings().local_folder = dir;
  settings().page_wait = 0.0;
  settings().api_st = "TESTKEY";
  // Tests of other behaviours see a failure at once; the retry tests turn
  // retrying on with short waits.
  settings().retries = 0;
  settings().retry_wait = 0.001;
  service.use_as_service();
  set_transfer_timeouts(Timeouts{});
  reset_api_gate();
  set_run_stop(std::stop_source{});
  set_current_session(std::nullopt);
  gui.clear();
}

void ServiceTest::TearDown() {
  set_current_session(std::nullopt);
  set_transfer_timeouts(Timeouts{});
  set_run_stop(std::stop_source{});
  std::filesystem::remove_all(dir);
}

void WorkFolderTest::SetUp() {
  namespace fs = std::filesystem;
  ServiceTest::SetUp();
  work = dir + "-work";
  fs::create_directories(work);
  old_cwd_ = fs::current_path().string();
  fs::current_path(work);
  store_options() = StoreOptions{};
  store_options().path = work + "/hash.db";
}

void WorkFolderTest::TearDown() {
  // Step out before deleting, or the process would be left in a folder that no longer exists.
  std::filesystem::current_path(old_cwd_);
  std::filesystem::remove_all(work);
  store_options() = StoreOptions{};
  ServiceTest::TearDown();
}

}  // namespace quillaby::test
