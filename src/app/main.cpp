// The program's entry: the application object owns the window object, runs
// the main loop and, once the loop has ended, waits for the worker before the
// process exits.
#include <wx/app.h>

#include <exception>
#include <memory>

#include "app/main_window.h"
#include "core/signals.h"
#include "run/worker.h"

namespace {

class QuillabyApp : public wxApp {
 public:
  bool OnInit() override {
    quillaby::ignore_file_size_signal();
    gui_ = std::make_unique<GUI_class>();
    SetTopWindow(gui_->frame());
    // Close and the close box end the loop themselves; the hidden frame must
    // not keep it running, nor its destruction end it early.
    SetExitOnFrameDelete(false);
    return true;
  }

  int OnRun() override {
    const int status = wxApp::OnRun();
    // The loop has ended with the run flag cleared; a running search stops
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

}  // namespace

wxIMPLEMENT_APP(QuillabyApp);
