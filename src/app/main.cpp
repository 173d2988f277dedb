// The program's entry: the options, then the application object, which owns
// the window object, runs the main loop and, once the loop has ended, waits
// for the worker before the process exits.
#include <wx/app.h>
#include <wx/translation.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "app/main_window.h"
#include "catalog/catalog.h"
#include "core/i18n.h"
#include "core/signals.h"
#include "core/version.h"
#include "run/workdir.h"
#include "run/worker.h"

namespace {

// Our own texts are translated by the core's lookup (core/i18n.h), the same
// for the window and the worker's threads. The toolkit's own texts are told
// the same language, and wxTranslations is given our catalogue folder, so
// anything asked of it in the window agrees with the rest.
void use_language_in_toolkit() {
  const std::string folder = quillaby::catalogue_folder();
  if (!folder.empty())
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(wxString::FromUTF8(folder));
  auto* translations = new wxTranslations;
  translations->SetLanguage(quillaby::language_code(quillaby::language()));
  translations->AddStdCatalog();
  translations->AddCatalog("quillaby", wxLANGUAGE_JAPANESE);
  wxTranslations::Set(translations);  // takes ownership
}

class QuillabyApp : public wxApp {
 public:
  bool OnInit() override {
    quillaby::ignore_file_size_signal();
    gui_ = std::make_unique<GUI_class>();
    // After the settings were read, so their language setting counts.
    use_language_in_toolkit();
    SetTopWindow(gui_->frame());
    // Close and the close box end the loop themselves; the hidden frame must
    // not keep it running, nor its destruction end it early.
    SetExitOnFrameDelete(false);
    return true;
  }

  int OnRun() override {
    const int status = wxApp::OnRun();
    // The loop has ended with Stop asked of the run; a running search stops
    // at its next check. Nothing is shown any more, but the worker's last
    // lines still go to standard output.
    gui_->stop_posting();
    quillaby::join_worker();
    gui_->print_pending();
    return status;
  }

  // A handler that lets an exception through is a bug; report it in the log
  // rather than ending the program.
  bool OnExceptionInMainLoop() override {
    try {
      throw;
    } catch (...) {
      if (gui_) QB_ERROR_MES(*gui_);
    }
    return true;
  }

 private:
  // Outlives the frame and the main loop: calls the worker queued for the
  // window always find it (see main_window.h).
  std::unique_ptr<GUI_class> gui_;
};

const char kUsage[] =
    "Usage: quillaby [--workdir DIR | --user-folder]\n"
    "\n"
    "Opens the Quillaby window. It works in the current folder (setting.ini,\n"
    "hash.db, the downloads) unless told otherwise:\n"
    "\n"
    "  --workdir DIR   work in DIR, preparing it when it lacks its files\n"
    "  --user-folder   work in $QUILLABY_HOME, or ~/Quillaby when that is not\n"
    "                  set, preparing it likewise (the desktop entry uses this)\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "quillaby-cli runs the same searches without a window.\n";

[[noreturn]] void usage_error(const std::string& problem) {
  std::cerr << "quillaby: " << problem << "\nTry 'quillaby --help'.\n";
  std::exit(2);
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(QuillabyApp);

// The options are read before the toolkit starts, so --help and --version
// work without a display.
int main(int argc, char** argv) {
  std::string workdir;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "quillaby " << quillaby::kVersion << "\n";
      return 0;
    } else if (arg == "--workdir" && workdir.empty()) {
      if (k + 1 >= argc) usage_error("--workdir needs a value");
      workdir = argv[++k];
      if (workdir.empty()) usage_error("--workdir needs a value");
    } else if (arg == "--user-folder" && workdir.empty()) {
      try {
        workdir = quillaby::user_folder();
      } catch (const std::exception& e) {
        std::cerr << "quillaby: " << e.what() << "\n";
        return 1;
      }
    } else if (arg == "--workdir" || arg == "--user-folder") {
      usage_error("one working folder only");
    } else {
      usage_error("unknown argument " + arg);
    }
  }
  if (!workdir.empty()) {
    try {
      quillaby::enter_workdir(workdir);
    } catch (const std::exception& e) {
      std::cerr << "quillaby: " << e.what() << "\n";
      return 1;
    }
  }
  quillaby::catalog_options().path = quillaby::kCatalogFile;
  // The toolkit sees no option of ours.
  int toolkit_argc = 1;
  return wxEntry(toolkit_argc, argv);
}
