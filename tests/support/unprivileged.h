#pragma once
// Root reads and writes whatever a file's mode says, so a test of what modes
// refuse runs itself again as an unprivileged user.
#include <string>

namespace quillaby::test {

// Runs this test program again as nobody (uid and gid 65534, no groups)
// with only the tests `gtest_filter` names, its output going to ours.
// Returns its exit status: 0 when they passed.
int rerun_as_nobody(const std::string& gtest_filter);

}  // namespace quillaby::test
