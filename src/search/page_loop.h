#pragma once
// One search: the page loop and the dispatch of each photo's files.
#include <string>

namespace quillaby {

class Gui;

// Runs one search from its first result page to its end. text_st is the
// percent-encoded query, fol_text the readable name the sub-folder is named
// after.
void flicker_main_loop(const std::string& text_st, const std::string& fol_text, Gui& gui);

}  // namespace quillaby
