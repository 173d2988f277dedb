#pragma once
// The one window: input field, buttons, mode radio buttons, page field and the
// progress log. GUI_class is the `gui` the core reports through.
//
// Lifetime: GUI_class is not a wx window. It is owned by the application
// object and outlives the frame, the main loop and the worker, so a call queued
// by the worker always lands on a live object; the controls themselves are
// reached through weak references and may already be gone.
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "account/session.h"
#include "core/gui.h"
#include "core/message_queue.h"
#include "run/intake.h"
#include "run/worker.h"

class GUI_class;

// Takes URLs dropped anywhere on the frame and hands them to the drop intake.
class MyURLDropTarget : public wxDropTarget {
 public:
  explicit MyURLDropTarget(GUI_class& gui);

  wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult d) override;
  wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult d) override;

 private:
  GUI_class& gui_;
  wxURLDataObject* url_data_;  // owned by wxDropTarget
};

class GUI_class final : public quillaby::Gui {
 public:
  // Reads the settings (reporting problems to the log), then builds and shows
  // the window.
  GUI_class();
  ~GUI_class() override;
  GUI_class(const GUI_class&) = delete;
  GUI_class& operator=(const GUI_class&) = delete;

  // quillaby::Gui. Any thread.
  void mes(const std::string& text, int select) override;
  quillaby::Mode mode() const override;
  void progress(const quillaby::Progress& p) override;
  // A modal question on the GUI thread; the worker waits for the answer,
  // or until the run is stopped (then no).
  bool confirm(const std::string& question) override;

  // Runs on the GUI thread: 1 appends a log line (and prints it), 2 empties
  // the log, 3 sets the page field.
  void AfterRun(const std::string& msg, int select);

  // Button handlers (GUI thread).
  void Clicked(wxCommandEvent& event);
  void end(wxCommandEvent& event);
  void close(wxCommandEvent& event);
  void mes_func(wxCommandEvent& event);
  void paste(wxCommandEvent& event);
  // Start, Paste and Drop: a new run reads setting.ini again first.
  void take_in(quillaby::IntakePath path, const std::string& text);
  // 設定… and Ctrl+,: the settings dialog.
  void open_settings(wxCommandEvent& event);
  // サインイン…: opens the sign-in dialog; signed in, the same button signs
  // out.
  void sign_in_out(wxCommandEvent& event);

  wxFrame* frame() const { return frame_.get(); }

  // Called once the main loop has ended: from then on nothing is posted to
  // the toolkit, and lines logged meanwhile wait for print_pending().
  void stop_posting();
  // Writes the lines that never reached the window to standard output, so
  // the worker's last words are not lost when the window has gone.
  void print_pending();

 private:
  void build_window();
  // The log takes what the frame has beyond its first size; the progress
  // column follows the log's right edge.
  void fit_to_panel();
  void remember_size();
  void on_close_box(wxCloseEvent& event);
  void end_main_loop();
  void remember_mode();
  // GUI thread: applies everything queued so far, in order, unless the last
  // batch was applied less than kDrainGap ago; then drain_timer_ applies it
  // once the gap is over.
  void drain();
  void apply_batch(const std::vector<quillaby::QueuedCall>& batch);
  void show_progress(const quillaby::Progress& p);
  void show_sign_in_state();
  // Reads who is signed in from the token's store (the dialogs keep it
  // there) and shows it; the stored sign-in, if any.
  std::optional<quillaby::Session> refresh_sign_in_state();

  wxWeakRef<wxFrame> frame_;
  wxWeakRef<wxWindow> panel_;
  wxWeakRef<wxTextCtrl> text1_, text2_, text3_;
  wxWeakRef<wxRadioButton> radio1_, radio2_, radio3_, radio4_;
  // The current search's progress, in the free area right of the log.
  wxWeakRef<wxGauge> gauge_;
  wxWeakRef<wxStaticText> counts_, page_, name_;
  wxWeakRef<wxButton> sign_in_button_;
  bool signed_in_ = false;  // GUI thread only

  // The selection as the worker sees it (a Mode value).
  std::atomic<int> mode_{static_cast<int>(quillaby::Mode::user)};

  // Calls queued by mes() and progress() and not yet applied; one
  // call-after drains a whole burst.
  quillaby::MessageQueue queue_;

  // Each batch costs the toolkit a scroll and a relayout of the log and the
  // progress labels, whatever its size: under a stream of lines, batches
  // are applied at most once a screen frame.
  static constexpr std::chrono::milliseconds kDrainGap{16};
  class DrainTimer : public wxTimer {
   public:
    explicit DrainTimer(GUI_class& gui) : gui_(gui) {}
    void Notify() override { gui_.drain(); }

   private:
    GUI_class& gui_;
  };
  DrainTimer drain_timer_{*this};
  std::chrono::steady_clock::time_point last_drain_{};

  // The run's thread, stopped and joined before anything above goes, since
  // it reports to this object. Last, so that it is destroyed first.
  quillaby::Worker worker_;
};
