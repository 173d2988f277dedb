/*
 * Finds the running program through /proc/self/exe and starts it again under setpriv.
 */
#include "unprivileged.h"

#include <unistd.h>

#include "core/errors.h"
#include "download/process.h"

namespace quillaby::test {

int rerun_as_nobody(const std::string& gtest_filter) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw FileError("/proc/self/exe: cannot be read");
  // readlink writes no terminator; asking for one byte less than the buffer holds leaves room for
  // it.
  self[n] = '\0';
  return run_process("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
                                 "--gtest_filter=" + gtest_filter});
}

}  // namespace quillaby::test
