#pragma once
// The worker run: one thread at a time runs the starting request's search and
// then every queued request, oldest first.
#include <functional>
#include <string>

namespace quillaby {

class Gui;

// The worker thread's body. Catches everything.
void main_sub(const std::string& enc_tag, const std::string& dec_tag, Gui& gui);

// Starts a new worker thread running main_sub. Call only after clearing the
// idle flag (the intake does). A finished previous worker is joined first.
void start_worker(const std::string& enc_tag, const std::string& dec_tag, Gui& gui);

// Waits for the current worker, if any, to finish. Called by the GUI thread
// when the main loop has ended, and by tests.
void join_worker();

// The search each request runs; flicker_main_loop unless a test swaps it.
// An empty function restores the real search.
using SearchFunction =
    std::function<void(const std::string& text_st, const std::string& fol_text, Gui& gui)>;
void set_search_function(SearchFunction search);

}  // namespace quillaby
