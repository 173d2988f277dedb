/*
 * Runs exiftool on one file, captures its standard output and returns the single object of the
 * JSON array it prints.
 */
#include "exiftool.h"

#include <gtest/gtest.h>

#include "download/process.h"

namespace quillaby::test {

nlohmann::json exiftool_fields(const std::string& path) {
  std::string out;
  ProcessOptions options;
  options.capture_stdout = &out;
  options.stderr_path = "/dev/null";
  EXPECT_EQ(run_process("exiftool", {"-j", "-G1", "-n", "--", path}, options), 0) << out;
  // Parsed without exceptions, so malformed output becomes a discarded value and a test failure.
  const nlohmann::json all = nlohmann::json::parse(out, nullptr, false);
  if (all.is_discarded() || !all.is_array() || all.size() != 1) {
    ADD_FAILURE() << path << ": " << out;
    return nlohmann::json::object();
  }
  return all[0];
}

}  // namespace quillaby::test
