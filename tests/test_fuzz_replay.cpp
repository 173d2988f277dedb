// Replays every input that once crashed a fuzz target, and the seed corpus,
// through the same entry points the fuzzers use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "targets.h"

namespace {

namespace fs = std::filesystem;

// Feeds stored input files to the fuzz targets and returns how many it ran. Each sub-folder of the
// given folder is named after a target, and the files in it go to that target.
int replay(const fs::path& folder) {
  int count = 0;
  std::error_code ec;
  // With the error code a missing folder counts as no inputs and does not throw.
  if (!fs::is_directory(folder, ec)) return 0;
  for (const auto& target : fs::directory_iterator(folder)) {
    if (!target.is_directory()) continue;
    for (const auto& input : fs::directory_iterator(target.path())) {
      SCOPED_TRACE(input.path().string());
      std::ifstream in(input.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_TRUE(quillaby::fuzz::run(target.path().filename().string(),
                                      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
          << "no fuzz target named " << target.path().filename();
      ++count;
    }
  }
  return count;
}

TEST(FuzzReplay, SeedsAndCrashersRunCleanly) {
  const char* from_env = std::getenv("QUILLABY_SOURCE_DIR");
  const fs::path source = from_env != nullptr ? from_env : QUILLABY_SOURCE_DIR;
  // A wrong source path would replay nothing and pass, so the corpus must yield inputs; the
  // regressions folder may be empty.
  EXPECT_GT(replay(source / "fuzz" / "corpus"), 0);
  replay(source / "tests" / "fuzz_regressions");
}

}  // namespace
