// search_driver: runs one search without the window, as the worker would, and
// exits. For benchmarks and for trying a settings file against the fake
// service.
//
//   search_driver --ini FILE --query TEXT [--name NAME] [--mode MODE] [--quiet]
//                 [--catalog FILE]
//
// --ini      the settings file to read (setting.ini's format)
// --query    the percent-encoded query handed to the search
// --name     the readable search name the sub-folder is named after
//            (default: the query)
// --mode     user, search, tag or place (default search)
// --quiet    count the log lines instead of printing them
// --sign-in CODE
//            signs in first, out of band, with the settings' key and
//            api_secret and CODE as the code the browser would show; every
//            API request is then signed, and the account's own name or "me"
//            in user mode backs the account up. The token is kept nowhere.
// --catalog  keep the catalogue in FILE (default: none)
//
// Standard error gets one closing line: "lines N errors M". The exit status
// is 0 when no error was reported, 1 otherwise.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "account/session.h"
#include "account/sign_in.h"
#include "catalog/catalog.h"
#include "core/gui.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/stop.h"
#include "search/page_loop.h"

namespace {

class ConsoleGui : public quillaby::Gui {
 public:
  ConsoleGui(quillaby::Mode mode, bool quiet) : mode_(mode), quiet_(quiet) {}
  void mes(const std::string& text, int select) override {
    if (select != 1) return;
    std::lock_guard<std::mutex> hold(lock_);
    ++lines_;
    if (!quiet_) std::cout << text << "\n";
  }
  // Caught errors only, as the closing line has always counted them.
  void report(const quillaby::ErrorReport& report) noexcept override {
    if (report.kind == quillaby::ErrorReport::Kind::caught) {
      std::lock_guard<std::mutex> hold(lock_);
      ++errors_;
    }
    quillaby::Gui::report(report);
  }
  quillaby::Mode mode() const override { return mode_; }
  long long lines() const { return lines_; }
  long long errors() const { return errors_; }

 private:
  quillaby::Mode mode_;
  bool quiet_;
  std::mutex lock_;
  long long lines_ = 0;
  long long errors_ = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "search_driver: " << problem
            << "\nusage: search_driver --ini FILE --query TEXT [--name NAME] "
               "[--mode user|search|tag|place] [--quiet] [--sign-in CODE]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ini, query, name, sign_in_code;
  bool has_query = false, has_name = false, quiet = false;
  quillaby::Mode mode = quillaby::Mode::search;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const auto value = [&]() -> std::string {
      if (k + 1 >= argc) usage(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--ini") {
      ini = value();
    } else if (arg == "--query") {
      query = value();
      has_query = true;
    } else if (arg == "--name") {
      name = value();
      has_name = true;
    } else if (arg == "--mode") {
      const std::string m = value();
      if (m == "user")
        mode = quillaby::Mode::user;
      else if (m == "search")
        mode = quillaby::Mode::search;
      else if (m == "tag")
        mode = quillaby::Mode::tag;
      else if (m == "place")
        mode = quillaby::Mode::place;
      else
        usage("unknown mode " + m);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--sign-in") {
      sign_in_code = value();
    } else if (arg == "--catalog") {
      quillaby::catalog_options().path = value();
    } else {
      usage("unknown option " + arg);
    }
  }
  if (ini.empty() || !has_query) usage("--ini and --query are needed");
  if (!has_name) name = query;

  quillaby::ignore_file_size_signal();
  ConsoleGui gui(mode, quiet);
  quillaby::setting_from_file(ini, gui);
  if (!sign_in_code.empty()) {
    try {
      const quillaby::RequestToken request = quillaby::get_request_token();
      quillaby::set_current_session(quillaby::get_access_token(request, sign_in_code));
    } catch (const std::exception& e) {
      std::cerr << "search_driver: sign-in failed: " << e.what() << "\n";
      return 1;
    }
  }
  quillaby::set_run_stop(std::stop_source{});
  quillaby::flicker_main_loop(query, name, gui);
  std::cout.flush();
  std::cerr << "lines " << gui.lines() << " errors " << gui.errors() << "\n";
  return gui.errors() == 0 ? 0 : 1;
}
