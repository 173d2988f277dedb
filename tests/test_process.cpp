// Starting outside programs: argument lists passed unchanged, exit status,
// PATH lookup, start failures, and nothing left behind (descriptors, zombies).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "download/process.h"

namespace quillaby {
namespace {

namespace fs = std::filesystem;

// Keeps the address of the caller's string, so that string has to outlive each run_process call
// made with these options.
ProcessOptions capture(std::string& out) {
  ProcessOptions o;
  o.capture_stdout = &out;
  return o;
}

ProcessOptions stderr_to(const std::string& path) {
  ProcessOptions o;
  o.stderr_path = path;
  return o;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; the path it
    // made can be read from templ only afterwards.
    std::string templ = (fs::temp_directory_path() / "qb_process_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a shell script and makes it executable (or not).
  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    const auto path = dir_ / name;
    // The unnamed stream closes at the end of this statement, so the script is fully written
    // before its mode is set and before it is started.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ProcessTest, ArgumentsArriveUnchangedWhateverTheyLookLike) {
  // Each argument is written NUL-terminated, so empty ones and spaces show.
  const std::string prog = script("args.sh", "printf '%s\\0' \"$@\"\n");
  const std::vector<std::string> args = {"-v",    "--", "",       "two words", "猫 の 写真",
                                         "$HOME", "*",  "--help", "'\"`;|&"};
  std::string out;
  EXPECT_EQ(run_process(prog, args, capture(out)), 0);
  std::vector<std::string> got;
  for (size_t start = 0; start < out.size();) {
    const auto end = out.find('\0', start);
    // Has to be fatal: with npos, end + 1 would wrap round to 0 and the loop would start over
    // without end.
    ASSERT_NE(end, std::string::npos);
    got.push_back(out.substr(start, end - start));
    // An empty argument shows as end equal to start, gives an empty string and still moves on by
    // one byte.
    start = end + 1;
  }
  EXPECT_EQ(got, args);
}

TEST_F(ProcessTest, ExitStatusAndSignalAreReturned) {
  struct Row {
    const char* body;
    // The shell in the last row signals itself; a death by signal comes back as 128 plus its
    // number, here 143.
    int status;
  } rows[] = {{"exit 0\n", 0}, {"exit 7\n", 7}, {"exit 255\n", 255}, {"kill -TERM $$\n", 128 + 15}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(run_process(script("status.sh", row.body), {}), row.status);
  }
}

TEST_F(ProcessTest, NameWithoutSlashIsLookedUpOnPath) {
  std::string out;
  // After -c and its command text, sh takes the next argument as $0, so "-x" is what lands in $1.
  EXPECT_EQ(run_process("sh", {"-c", "printf %s \"$1\"", "sh", "-x"}, capture(out)), 0);
  EXPECT_EQ(out, "-x");
}

TEST_F(ProcessTest, StartFailureNamesTheProgram) {
  const std::string not_executable = script("plain.sh", "exit 0\n", false);
  const std::string missing = (dir_ / "missing.exe").string();
  const std::string not_on_path = "qb-no-such-program-" + std::to_string(::getpid());
  // Three different ways to fail: a file without execute permission, a path that does not exist,
  // and a bare name found nowhere on PATH.
  for (const auto& prog : {not_executable, missing, not_on_path}) {
    SCOPED_TRACE(prog);
    try {
      run_process(prog, {"a"});
      ADD_FAILURE() << "no ProcessError";
    } catch (const ProcessError& e) {
      EXPECT_NE(std::string(e.what()).find(prog), std::string::npos) << e.what();
    }
  }
}

TEST_F(ProcessTest, StandardErrorCanGoToAFile) {
  const std::string err = (dir_ / "err.txt").string();
  EXPECT_EQ(run_process("sh", {"-c", "echo oops >&2; exit 3"}, stderr_to(err)), 3);
  std::ifstream in(err);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "oops");
}

TEST_F(ProcessTest, NoDescriptorLeaksIntoTheChildAndNoZombieStays) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string check = "test -e /proc/self/fd/" + std::to_string(fd);
  // test -e exits with 0 if the descriptor's entry exists and with 1 if not, so 1 means it was
  // closed on the way to the child.
  EXPECT_EQ(run_process("sh", {"-c", check}), 1) << "descriptor " << fd << " reached the child";
  ::close(fd);

  std::string out;
  run_process("sh", {"-c", "echo hi"}, capture(out));
  run_process("sh", {"-c", "exit 1"});
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a child still running and a process id for a finished one.
  // Only -1 with ECHILD means no child is left, so this test must own every child of the process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

}  // namespace
}  // namespace quillaby
