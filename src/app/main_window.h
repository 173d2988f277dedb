#pragma once
// The one window, laid out by sizers from top to bottom: the request field
// with Start, Stop, Paste, the account button and the menu button; the mode
// row; an info bar for states that need an action; the request list above
// the log in a splitter, and the strip of recently saved images beside
// them; the status row. GUI_class is the `gui` the core
// reports through.
//
// Lifetime: GUI_class is not a wx window. It is owned by the application
// object and outlives the frame, the main loop and the worker, so a call queued
// by the worker always lands on a live object; the controls themselves are
// reached through weak references and may already be gone.
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/notifmsg.h>
#include <wx/radiobut.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/session.h"
#include "app/albums_dialog.h"
#include "app/info_bar.h"
#include "app/log_file.h"
#include "app/log_pane.h"
#include "app/request_list.h"
#include "app/status_row.h"
#include "app/thumb_strip.h"
#include "core/gui.h"
#include "core/message_queue.h"
#include "run/intake.h"
#include "run/request_history.h"
#include "run/worker.h"

class GUI_class;

// Takes URLs dropped anywhere on the window (the log and the list included)
// and hands each address to the drop intake, several as several requests.
class MyURLDropTarget : public wxDropTarget {
 public:
  explicit MyURLDropTarget(GUI_class& gui);

  wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult d) override;
  void OnLeave() override;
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
  void report(const quillaby::ErrorReport& report) noexcept override;
  // The run's typed events: gathered under a lock of their own and shown by
  // the status timer, so that their cost does not grow with the file rate.
  void request_event(const quillaby::RequestEvent& e) noexcept override;
  void file_event(const quillaby::FileEvent& e) noexcept override;
  void waiting(const quillaby::WaitEvent& e) noexcept override;
  void activity(const quillaby::Activity& a) noexcept override;
  void budget(const quillaby::Budget& b) noexcept override;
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
  // Start, Paste and Drop: a new run reads setting.ini again first. `name`,
  // when not empty, is the name the request is listed under.
  void take_in(quillaby::IntakePath path, const std::string& text, const std::string& name = {});
  // A drop's data: every address in it, each a request of its own.
  void take_in_dropped(const std::string& data);
  // Settings… and Ctrl+,: the settings dialog.
  void open_settings(wxCommandEvent& event);
  // The account button: Sign in… when signed out, its menu when signed in.
  void sign_in_out(wxCommandEvent& event);
  // The drop cue: shown while something is dragged over the window.
  void show_drop_cue(bool on);

  wxFrame* frame() const { return frame_.get(); }
  // The menu button's menu, for tests that read its labels.
  wxMenu* main_menu() const { return main_menu_.get(); }

  // Called once the main loop has ended: from then on nothing is posted to
  // the toolkit, and lines logged meanwhile wait for print_pending().
  void stop_posting();
  // Writes the lines that never reached the window to standard output, so
  // the worker's last words are not lost when the window has gone.
  void print_pending();

 private:
  void build_window();
  void build_top_row(wxWindow* panel, wxSizer* column);
  void build_mode_row(wxWindow* panel, wxSizer* column);
  void place_buttons();
  // The strip shows while wanted (Ctrl+T) and the window is wide enough.
  void place_strip();
  void toggle_strip();
  void bind_keys();
  void restore_window_state();
  void remember_window_state();
  void on_close_box(wxCloseEvent& event);
  void end_main_loop();
  void remember_mode();
  void focus_field();
  void open_download_folder();
  void show_keys();
  void show_menu();
  void show_account_menu();
  void sign_out_asking();
  void back_up_account();
  // Choose albums…: the account's albums are listed on the worker (the
  // window stays live, and Stop works); at the job's end the dialog shows
  // them and each album checked is queued.
  void choose_albums();
  void albums_listed();
  void restore_rows();
  void take_in_as(quillaby::IntakePath path, const std::string& text, quillaby::Mode mode,
                  const std::string& name = {});
  void remember_input(const std::string& text);
  void offer_history();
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
  // The status timer: Stop's state, the title, the status row and the list,
  // from what the batches left; a run's end shows its info bar.
  void tick();
  void apply_events();
  void request_done(quillaby_app::RequestRow& row, const quillaby::RequestOutcome& outcome);
  // The hour's budget: while the run waits for it, the info bar says when it
  // goes on; the bar goes when the run does, or ends.
  void show_wait(const quillaby::WaitEvent& wait);
  void end_limit_wait();
  void show_wait_left(bool running);
  void renumber_queue();
  void begin_run();
  void show_rate();
  void run_ended();
  void show_rows();
  void request_asked(quillaby_app::RequestList::Ask ask, long long id);
  void show_missing_key();
  std::string download_folder() const;
  // The browsable copy of the download folder, built on the worker; its end
  // in the info bar, with a way to open it.
  void build_site();
  void site_built();
  // Work of the window's own on the worker (the browsable copy, the album
  // list): it has the run's Stop and end, and the window stays live. False,
  // and nothing started, while a run is under way.
  bool start_own_job(std::function<void(quillaby::Gui&)> job);

  wxWeakRef<wxFrame> frame_;
  wxWeakRef<wxWindow> panel_;
  wxWeakRef<wxTextCtrl> text1_, text3_;
  wxWeakRef<wxRadioButton> radio1_, radio2_, radio3_, radio4_;
  wxWeakRef<wxButton> start_button_, stop_button_, sign_in_button_, menu_button_;
  wxWeakRef<wxSplitterWindow> splitter_;
  wxWeakRef<quillaby_app::RequestList> list_;
  wxWeakRef<wxStaticText> empty_list_;
  wxWeakRef<quillaby_app::LogPane> log_;
  wxWeakRef<quillaby_app::ThumbStrip> strip_;
  bool strip_wanted_ = true;  // kept between sessions
  bool narrow_ = false;       // too narrow for the strip, when last laid out
  quillaby_app::StatusRow status_row_;
  quillaby_app::InfoBar info_bar_;
  // The top row's sizers (owned by the panel's sizer): the buttons move
  // between the field's line and their own.
  wxSizer* top_row_ = nullptr;
  wxSizer* buttons_ = nullptr;
  wxSizer* button_line_ = nullptr;
  std::unique_ptr<wxMenu> main_menu_;
  std::unique_ptr<wxNotificationMessage> notification_;
  bool signed_in_ = false;            // GUI thread only
  std::string user_name_;             // who is signed in
  std::vector<std::string> history_;  // the field's last inputs, newest first
  bool history_changed_ = false;      // not yet offered by the field
  int saved_sash_ = 0;                // the last session's, until the splitter is sized

  // The rows of the session, oldest first; the running one's counts follow
  // the batches. GUI thread only.
  std::vector<quillaby_app::RequestRow> rows_;
  long long next_row_id_ = 1;
  bool rows_changed_ = false;
  bool was_running_ = false;
  std::chrono::steady_clock::time_point run_started_{};
  // The run under way is the browsable copy's build (GUI thread only); the
  // home page it made, "" when none (set by the worker, under the lock).
  bool site_job_ = false;
  std::mutex site_lock_;
  std::string site_index_;
  // The run under way lists the account's albums (GUI thread only); what it
  // found: the albums, the account they belong to, or why there are none
  // (set by the worker, under the lock).
  bool albums_job_ = false;
  std::mutex albums_lock_;
  std::vector<AlbumRow> albums_;
  std::string albums_user_, albums_error_;

  quillaby_app::LogFile log_file_;
  // The requests of this and the last sessions, saved at the end.
  quillaby::RequestHistory history_store_;

  // Events from the run not yet shown.
  struct PendingEvents {
    std::vector<quillaby::RequestEvent> requests;  // in order
    std::vector<quillaby::Activity> activities;
    std::vector<std::pair<quillaby::RequestId, quillaby::RequestCounts>> files;
    std::optional<quillaby::WaitEvent> wait;
    std::optional<quillaby::Budget> budget;
    std::optional<quillaby::FileEvent> image;  // the last image saved
  };
  std::mutex events_lock_;
  PendingEvents events_;
  // The last page loop report, applied with the events so that it lands on
  // the row of the request it is about.
  std::optional<quillaby::Progress> latest_progress_;
  long long progress_row_ = 0;  // the row it is about: the last started
  // The run's files and bytes, for the rate; a problem was shown meanwhile.
  long long run_files_ = 0, run_bytes_ = 0;
  bool problem_shown_ = false;
  std::size_t first_run_row_ = 0;  // rows_ from here on belong to the run
  std::optional<quillaby::WaitEvent> wait_;
  std::string limit_text_;  // the hourly limit's message shown; "" when none
  std::chrono::system_clock::time_point limit_until_{};

  // The selection as the worker sees it (a Mode value).
  std::atomic<int> mode_{static_cast<int>(quillaby::Mode::user)};

  // Calls queued by mes() and progress() and not yet applied; one
  // call-after drains a whole burst.
  quillaby::MessageQueue queue_;

  // Each batch costs the toolkit a scroll and a relayout of the log and the
  // progress labels, whatever its size: under a stream of lines, batches
  // are applied at most once a screen frame.
  static constexpr std::chrono::milliseconds kDrainGap{16};
  class CallTimer : public wxTimer {
   public:
    CallTimer(GUI_class& gui, void (GUI_class::*call)()) : gui_(gui), call_(call) {}
    void Notify() override { (gui_.*call_)(); }

   private:
    GUI_class& gui_;
    void (GUI_class::*call_)();
  };
  CallTimer drain_timer_{*this, &GUI_class::drain};
  std::chrono::steady_clock::time_point last_drain_{};
  // The list, the title and the status row are brought up to date a few
  // times a second, whatever the rate of events.
  CallTimer status_timer_{*this, &GUI_class::tick};

  // The run's thread, stopped and joined before anything above goes, since
  // it reports to this object. Last, so that it is destroyed first.
  quillaby::Worker worker_;
};
