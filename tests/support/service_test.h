#pragma once
// A fixture for tests that run against the fake photo service: one service
// shared by the suite (a new one per test would cost a keep-alive wait when
// it stops), default settings pointed at it with no pause between pages, the
// default transfer time-outs, a fresh stop source, and a fresh temporary folder
// `dir` as the download folder (fol_st "": files land in dir + "/" + name).
#include <gtest/gtest.h>

#include <string>

#include "fake_service.h"
#include "recording_gui.h"

namespace quillaby::test {

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  std::string path_of(const std::string& name) const { return dir + "/" + name; }

  static FakeService* shared_service;
  FakeService& service = *shared_service;
  RecordingGui gui;
  std::string dir;
};

// The same, with a working folder of the test's own beside `dir` (where the
// program looks for hash.db and the EXIF tool) as the current folder, and
// the duplicate store's path pointed into it.
class WorkFolderTest : public ServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string work;

 private:
  std::string old_cwd_;
};

}  // namespace quillaby::test
