// quillaby-cli: the searches of the window, run from a terminal or a script
// with no display. Each TEXT_OR_ADDRESS is taken as the window's Start takes
// its input field: the first starts a run, the others are queued in order.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "account/session.h"
#include "account/sign_in.h"
#include "account/token_store.h"
#include "catalog/catalog.h"
#include "catalog/verify.h"
#include "cli/cli_gui.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/ini_writer.h"
#include "core/partial_files.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/stop.h"
#include "core/terminal.h"
#include "core/version.h"
#include "download/naming.h"
#include "download/process.h"
#include "run/intake.h"
#include "run/workdir.h"
#include "run/worker.h"
#include "search/account_run.h"
#include "search/backup_report.h"
#include "search/mirror.h"
#include "search/page_loop.h"
#include "site/site.h"

namespace {

using quillaby::Mode;
using quillaby::tr;

constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: quillaby-cli [--mode user|search|tag|place] [--settings FILE] [--workdir DIR]\n"
    "                    TEXT_OR_ADDRESS...\n"
    "       quillaby-cli [--workdir DIR] --prepare\n"
    "       quillaby-cli [--settings FILE] [--workdir DIR] --sign-in | --sign-out\n"
    "       quillaby-cli [--settings FILE] [--workdir DIR] --verify\n"
    "       quillaby-cli [--settings FILE] [--workdir DIR] --site | --site-public\n"
    "\n"
    "Runs each TEXT_OR_ADDRESS as the window's Start would, one after another, and\n"
    "writes the log to standard output.\n"
    "\n"
    "  --mode MODE      user id, search text, tag or place name (default: the\n"
    "                   settings' radio_check)\n"
    "  --settings FILE  read the settings from FILE instead of ./setting.ini\n"
    "  --workdir DIR    work in DIR (settings, hash.db, downloads), preparing it\n"
    "                   when it lacks them; default: the current folder\n"
    "  --prepare        prepare the working folder and end\n"
    "  --set KEY=VALUE  change one setting in the settings file (advanced.KEY for\n"
    "                   [advanced]), keeping the rest of the file as it is;\n"
    "                   repeatable, all written at once, before any search\n"
    "  --sign-in        sign in to your account: prints the address to open in a\n"
    "                   browser (opened for you when there is a display), then\n"
    "                   reads the code the browser shows from standard input;\n"
    "                   needs api and api_secret in setting.ini\n"
    "  --sign-out       forget the sign-in\n"
    "  --full           walk every search whole, not only what is new since its\n"
    "                   last completed run\n"
    "  --verify         read every file catalog.db names, list those missing or\n"
    "                   changed (exit status 1 when there are any) and mark them\n"
    "                   to be fetched again by the next run of their search\n"
    "  --site           build or bring up to date the browsable copy of each\n"
    "                   backup in the download folder (the account's, each\n"
    "                   search's with JSON metadata): <folder>/index.html and\n"
    "                   <folder>/site/, pages that open from disk with no network\n"
    "  --site-public    the same with only the public photos, whole under\n"
    "                   <folder>/site-public/ (their files linked into it), for\n"
    "                   putting online\n"
    "  --mirror-removals  in the signed-in account's backup, move what is gone\n"
    "                   from the service to <username>/removed/<date>/, as\n"
    "                   mirror_removals = 1 does (see the README for its guards)\n"
    "  --confirm-removals  with it, move them even when more than 50, or more\n"
    "                   than 5 % of the backup's photos, are gone at once\n"
    "  --dry-run        in the account's backup, list what would be moved to\n"
    "                   removed/ and move nothing\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Ctrl-C stops: the transfers under way finish and nothing new starts. A\n"
    "second Ctrl-C ends at once, removing the unfinished files.\n"
    "Exit status: 0 no error reported, 1 an error was reported, 2 usage error\n"
    "(a refused --set among them: then nothing is written),\n"
    "130 stopped by Ctrl-C.\n";

struct Options {
  std::optional<Mode> mode;
  std::string settings_file;
  std::string workdir;
  bool prepare = false;
  std::vector<std::string> sets;
  bool sign_in = false;
  bool sign_out = false;
  bool full = false;
  bool verify = false;
  bool site = false;
  bool site_public = false;
  std::vector<std::string> inputs;
};

// A failure's message may quote the service (a refusal's reason): on a
// terminal its control characters are escaped, as the log's are.
void print_failure(const std::exception& e) {
  std::string line;
  quillaby::append_log_line(line, std::string("quillaby-cli: ") + e.what(),
                            quillaby::is_terminal(stderr));
  std::cerr << line;
}
bool any_site(const Options& o) { return o.site || o.site_public; }

[[noreturn]] void usage_error(const std::string& problem) {
  std::cerr << "quillaby-cli: " << problem << "\nTry 'quillaby-cli --help'.\n";
  std::exit(kExitUsage);
}

std::optional<Mode> mode_named(const std::string& name) {
  if (name == "user") return Mode::user;
  if (name == "search") return Mode::search;
  if (name == "tag") return Mode::tag;
  if (name == "place") return Mode::place;
  return std::nullopt;
}

// The window's initial mode, from radio_check.
Mode settings_mode() {
  switch (quillaby::settings()._radio_check) {
    case 1:
      return Mode::search;
    case 2:
      return Mode::tag;
    case 3:
      return Mode::place;
    default:
      return Mode::user;
  }
}

// The option getopt_long has just refused, as the user wrote it. A long
// option is its whole argument ("--bogus", "--help=x"); a short one is "-"
// and its letter, since the rest of a cluster is still unread. getopt_long
// sets optopt to the letter of a short option, and to 0 or the value of a
// long one (all above 255).
std::string refused_option(char** argv) {
  if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

Options parse(int argc, char** argv) {
  enum : int {
    kInput = 1,  // what getopt_long hands back for a TEXT_OR_ADDRESS, in its place
    kMode = 256,
    kSettings,
    kWorkdir,
    kPrepare,
    kSet,
    kSignIn,
    kSignOut,
    kFull,
    kVerify,
    kSite,
    kSitePublic,
    kMirrorRemovals,
    kConfirmRemovals,
    kDryRun,
    kVersion,
    kHelp,
  };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {"mode", required_argument, nullptr, kMode},
      {"settings", required_argument, nullptr, kSettings},
      {"workdir", required_argument, nullptr, kWorkdir},
      {"prepare", no_argument, nullptr, kPrepare},
      {"set", required_argument, nullptr, kSet},
      {"sign-in", no_argument, nullptr, kSignIn},
      {"sign-out", no_argument, nullptr, kSignOut},
      {"full", no_argument, nullptr, kFull},
      {"verify", no_argument, nullptr, kVerify},
      {"site", no_argument, nullptr, kSite},
      {"site-public", no_argument, nullptr, kSitePublic},
      {"mirror-removals", no_argument, nullptr, kMirrorRemovals},
      {"confirm-removals", no_argument, nullptr, kConfirmRemovals},
      {"dry-run", no_argument, nullptr, kDryRun},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  // "-": inputs come back in their place among the options, whatever
  // POSIXLY_CORRECT says; ":": a missing value is told apart from an
  // unknown option. getopt_long's own messages are ours to give.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "-:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case kInput:
        o.inputs.push_back(optarg);
        break;
      case 'h':
      case kHelp:
        std::cout << kUsage;
        std::exit(0);
      case kVersion:
        std::cout << "quillaby-cli " << quillaby::kVersion << "\n";
        std::exit(0);
      case kMode:
        o.mode = mode_named(optarg);
        if (!o.mode)
          usage_error("unknown mode '" + std::string(optarg) + "' (user, search, tag or place)");
        break;
      case kSettings:
        o.settings_file = optarg;
        break;
      case kWorkdir:
        o.workdir = optarg;
        break;
      case kPrepare:
        o.prepare = true;
        break;
      case kSet:
        o.sets.push_back(optarg);
        break;
      case kSignIn:
        o.sign_in = true;
        break;
      case kSignOut:
        o.sign_out = true;
        break;
      case kFull:
        o.full = true;
        break;
      case kVerify:
        o.verify = true;
        break;
      case kSite:
        o.site = true;
        break;
      case kSitePublic:
        o.site_public = true;
        break;
      case kMirrorRemovals:
        quillaby::mirror_options().mirror = true;
        break;
      case kConfirmRemovals:
        quillaby::mirror_options().confirmed = true;
        break;
      case kDryRun:
        quillaby::mirror_options().dry_run = true;
        break;
      case ':':
        usage_error(refused_option(argv) + " needs a value");
      default:
        usage_error("unknown option " + refused_option(argv));
    }
  }
  // What follows "--" is input, however it looks.
  for (int k = optind; k < argc; ++k) o.inputs.push_back(argv[k]);
  const bool site_run = any_site(o);
  if (int(o.prepare) + int(o.sign_in) + int(o.sign_out) + int(o.verify) + int(site_run) > 1)
    usage_error("--prepare, --sign-in, --sign-out, --verify and --site go alone");
  const bool alone = o.prepare || o.sign_in || o.sign_out || o.verify || site_run;
  if (alone && !o.inputs.empty())
    usage_error(std::string(o.prepare   ? "--prepare"
                            : o.sign_in ? "--sign-in"
                            : o.verify  ? "--verify"
                            : site_run  ? (o.site_public ? "--site-public" : "--site")
                                        : "--sign-out") +
                " takes no TEXT_OR_ADDRESS");
  if (!alone && o.sets.empty() && o.inputs.empty()) usage_error("nothing to search for");
  return o;
}

// Ctrl-C (or SIGTERM): the first is Stop, the second ends the program at
// once. Handled on a thread of its own with sigwait, so the rest of the
// program never runs inside a signal handler.
std::atomic<int> g_stop_signal{0};

void watch_signals(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_stop_signal.exchange(sig) == 0) {
      quillaby::stop_run();
      static const char note[] =
          "\nquillaby-cli: stopping after the transfers under way (Ctrl-C again ends at once)\n";
      (void)!::write(STDERR_FILENO, note, sizeof note - 1);
      continue;
    }
    quillaby::remove_partial_files();
    std::_Exit(128 + sig);
  }
}

// Holds the run's first search until every argument has been taken in, so
// they all go into one run in their order, as quick presses of Start would.
class StartGate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    cv_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Every --set in one write. A value the settings could not hold is a usage
// error, and then nothing is written.
void apply_sets(const std::vector<std::string>& sets, const std::string& path) {
  quillaby::SettingsFile file = quillaby::SettingsFile::load(path, quillaby::setting_example());
  for (const std::string& assignment : sets) {
    try {
      file.set(assignment);
    } catch (const quillaby::ParseError& e) {
      usage_error(std::string(e.what()) + "; " + path + " was left as it was");
    }
  }
  file.save();
}

// Opens the address in the desktop's browser when there is a desktop. The
// browser may stay in the foreground of xdg-open, so it runs aside, its
// output discarded; whatever becomes of it, the printed address still works.
void open_in_browser(const std::string& address) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
  std::thread([address] {
    try {
      std::string ignored;
      quillaby::ProcessOptions options;
      options.capture_stdout = &ignored;
      options.stderr_path = "/dev/null";
      // xdg-open takes exactly one argument and no "--".
      quillaby::run_process("xdg-open", {address}, options);
    } catch (...) {
      // No browser: the user opens the printed address.
    }
  }).detach();
}

int sign_in() {
  try {
    const quillaby::RequestToken request = quillaby::get_request_token();
    const std::string address = quillaby::authorize_address(request);
    std::cout << address << std::endl;
    open_in_browser(address);
    std::cerr << tr("ブラウザで許可したあとに表示されるコード (123-456-789) を入力してください: ")
              << std::flush;
    std::string code;
    if (!std::getline(std::cin, code) || quillaby::clean_verifier(code).empty()) {
      std::cerr << "\nquillaby-cli: no code was entered; not signed in\n";
      return 1;
    }
    const quillaby::Session session = quillaby::get_access_token(request, code);
    quillaby::store_token(session);
    std::cout << tr("{1} としてサインインしました。", session.username) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    print_failure(e);
    return 1;
  }
}

int sign_out() {
  try {
    quillaby::forget_token();
    std::cout << tr("サインアウトしました。") << std::endl;
    return 0;
  } catch (const std::exception& e) {
    print_failure(e);
    return 1;
  }
}

// The check of the catalogue's files: one line per damaged file on standard
// output, progress and the counts on standard error. Signed in, with the
// account's backup here, the backup is then compared with the account's
// counts (backup-report.json); the exit status is 1 when anything is short.
int verify(bool terminal, quillaby::Gui& gui) {
  std::error_code ec;
  if (!std::filesystem::exists(quillaby::kCatalogFile, ec)) {
    std::cerr << "quillaby-cli: no " << quillaby::kCatalogFile << " here: nothing to check\n";
    return 0;
  }
  long long shown = -1;
  const auto progress = [&](long long done, long long total) {
    // About a hundred reports over the whole check, and the last.
    const long long step = std::max(1LL, total / 100);
    if (done != total && done / step == shown) return;
    shown = done / step;
    if (terminal) {
      std::cerr << "\rchecking " << done << "/" << total << std::flush;
    } else if (done == total || done % (step * 10) == 0) {
      std::cerr << "checking " << done << "/" << total << "\n";
    }
  };
  try {
    const auto counts = quillaby::verify_catalog(
        quillaby::kCatalogFile, quillaby::settings().local_folder, std::cout, progress);
    if (terminal && counts.checked > 0) std::cerr << "\n";
    std::cerr << counts.checked << " files checked, " << counts.missing << " missing, "
              << counts.changed << " changed\n";
    bool short_of_account = false;
    quillaby::load_session_for_run(gui);
    if (const auto session = quillaby::current_session(); session && quillaby::api_signing_on()) {
      quillaby::BackupCheck check;
      check.root = quillaby::account_root(*session);
      check.damaged = counts.damaged;
      if (std::filesystem::is_directory(quillaby::search_folder(check.root), ec))
        short_of_account = !quillaby::report_backup(*session, check, gui).complete;
    }
    return counts.missing + counts.changed > 0 || short_of_account ? 1 : 0;
  } catch (const std::exception& e) {
    print_failure(e);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  quillaby::ignore_file_size_signal();

  // Before any thread starts, so that only the watcher receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string settings_file = o.settings_file;
  try {
    if (!settings_file.empty()) {
      // Named on purpose, so unlike ./setting.ini its absence is no default.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(settings_file, ec))
        usage_error(settings_file + ": no such settings file");
      settings_file = std::filesystem::absolute(settings_file).string();
    }
    if (!o.workdir.empty()) quillaby::enter_workdir(o.workdir);
    if (o.prepare && o.workdir.empty()) quillaby::prepare_workdir(".");
    if (!o.sets.empty())
      apply_sets(o.sets, settings_file.empty() ? "./setting.ini" : settings_file);
    if (o.prepare || (o.inputs.empty() && !o.sign_in && !o.sign_out && !o.verify && !any_site(o)))
      return 0;
  } catch (const std::exception& e) {
    print_failure(e);
    return 1;
  }

  quillaby::cli::CliGui gui(Mode::user, ::isatty(STDERR_FILENO) == 1);
  quillaby::setting_from_file(settings_file.empty() ? "./setting.ini" : settings_file, gui);
  if (o.sign_in || o.sign_out) {
    // No run to stop: Ctrl-C at the prompt ends the program as it would any.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    return o.sign_in ? sign_in() : sign_out();
  }
  quillaby::catalog_options().path = quillaby::kCatalogFile;
  quillaby::catalog_options().incremental = !o.full;
  if (o.verify) return verify(::isatty(STDERR_FILENO) == 1, gui);
  if (any_site(o)) {
    std::thread(watch_signals, stop_signals).detach();
    quillaby::SiteOptions site;
    site.public_only = o.site_public;
    quillaby::build_sites(quillaby::settings().local_folder, site, gui);
    if (const int sig = g_stop_signal.load(); sig != 0) return 128 + sig;
    return gui.errors_reported() ? 1 : 0;
  }
  gui.set_mode(o.mode ? *o.mode : settings_mode());

  std::thread(watch_signals, stop_signals).detach();

  StartGate gate;
  // The run's owner, after what its thread uses, so that it is joined first.
  quillaby::Worker worker;
  quillaby::set_search_function(
      [&gate](const std::string& text_st, const std::string& fol_text, quillaby::Gui& g) {
        gate.wait();
        quillaby::flicker_main_loop(text_st, fol_text, g);
      });
  for (const std::string& input : o.inputs) {
    try {
      quillaby::intake(quillaby::IntakePath::start, input, gui);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
  }
  // A Ctrl-C while the arguments were taken in may have reached the stop
  // source of no run yet: the intake's run starts with a fresh one.
  if (g_stop_signal.load() != 0) quillaby::stop_run();
  gate.open();
  quillaby::join_worker();
  gui.clear_bar();
  if (const std::string summary = gui.summary(); !summary.empty()) std::cerr << summary << "\n";

  if (const int sig = g_stop_signal.load(); sig != 0) return 128 + sig;
  return gui.errors_reported() ? 1 : 0;
}
