#include "download/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/files.h"

extern char** environ;

namespace quillaby {

namespace {

// One owner per spawn attribute object and file-actions object.
class SpawnAttr {
 public:
  SpawnAttr() {
    if (int err = posix_spawnattr_init(&attr_))
      throw ProcessError("posix_spawnattr_init: " + errno_text(err));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() {
    if (int err = posix_spawn_file_actions_init(&actions_))
      throw ProcessError("posix_spawn_file_actions_init: " + errno_text(err));
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reaps the child however run_process leaves, so no zombie stays behind even
// when collecting its output throws.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  pid_t pid_;
};

void check(int err, const char* what, const std::string& program) {
  if (err != 0) throw ProcessError(program + ": " + what + ": " + errno_text(err));
}

}  // namespace

int run_process(const std::string& program, const std::vector<std::string>& args,
                const ProcessOptions& options) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr attr;
  // The child starts with default handling of the signals a library in this
  // process may have set to "ignore" (SIGPIPE above all), and our mask cleared.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(attr.get(), &defaults), "posix_spawnattr_setsigdefault",
        program);
  check(posix_spawnattr_setsigmask(attr.get(), &none), "posix_spawnattr_setsigmask", program);
  // A process group of its own: a Ctrl-C at the terminal stops the command
  // line's run, which lets the transfer or tool under way finish; it must
  // not kill the child halfway through its file.
  check(posix_spawnattr_setpgroup(attr.get(), 0), "posix_spawnattr_setpgroup", program);
  check(posix_spawnattr_setflags(
            attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
        "posix_spawnattr_setflags", program);

  FileActions actions;
  UniqueFd read_end, write_end;
  if (options.capture_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(program + ": pipe: " + errno_text(errno));
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    check(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2", program);
  }
  UniqueFd input;
  if (options.stdin_text) {
    input = UniqueFd(::memfd_create("stdin", MFD_CLOEXEC));
    if (!input) throw ProcessError(program + ": memfd_create: " + errno_text(errno));
    write_all(input.get(), *options.stdin_text, program + "'s standard input");
    if (::lseek(input.get(), 0, SEEK_SET) != 0)
      throw ProcessError(program + ": lseek: " + errno_text(errno));
    check(posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO),
          "posix_spawn_file_actions_adddup2", program);
  }
  if (!options.stderr_path.empty()) {
    check(
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, options.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644),
        "posix_spawn_file_actions_addopen", program);
  }
  // Descriptors some other part of the process opened without close-on-exec
  // must not live on in the child.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
        "posix_spawn_file_actions_addclosefrom_np", program);

  pid_t pid = 0;
  // posix_spawnp uses a name with "/" as a path and looks any other up on PATH;
  // glibc reports a failed exec (missing, not executable) as its result.
  const int err =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (err != 0) throw ProcessError(program + ": cannot be started: " + errno_text(err));
  Child child(pid);
  write_end.reset();

  if (options.capture_stdout) {
    std::string& out = *options.capture_stdout;
    out.clear();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        throw FileError(program + ": reading its output: " + errno_text(errno));
      }
    }
  }
  return child.wait();
}

}  // namespace quillaby
