#pragma once
// The worker run: one thread at a time runs the starting request's search and
// then every queued request, oldest first.
#include <functional>
#include <string>

#include "core/site_address.h"

namespace quillaby {

class Gui;

// The request that starts a run: the query and the search name the intake
// computed, or a recognised address of the site (kind not none), which
// brings its own.
struct WorkRequest {
  std::string enc_tag;
  std::string dec_tag;
  SiteAddress address;
};

// The worker thread's body. Catches everything.
void main_sub(const WorkRequest& first, Gui& gui);
void main_sub(const std::string& enc_tag, const std::string& dec_tag, Gui& gui);

// Starts a new worker thread running main_sub. Call only after clearing the
// idle flag (the intake does). A finished previous worker is joined first.
void start_worker(const WorkRequest& first, Gui& gui);
void start_worker(const std::string& enc_tag, const std::string& dec_tag, Gui& gui);

// Waits for the current worker, if any, to finish. Called by the GUI thread
// when the main loop has ended, and by tests.
void join_worker();

// The search each plain request runs; flicker_main_loop unless a test swaps
// it. Recognised addresses always run address_main_loop.
// An empty function restores the real search.
using SearchFunction =
    std::function<void(const std::string& text_st, const std::string& fol_text, Gui& gui)>;
void set_search_function(SearchFunction search);

}  // namespace quillaby
