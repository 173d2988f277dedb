#pragma once
// One search: the page loop and the dispatch of each photo's files.
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "download/photo.h"

namespace quillaby {

class Gui;

// Runs one search from its first result page to its end. text_st is the
// percent-encoded query, fol_text the readable name the sub-folder is named
// after.
void flicker_main_loop(const std::string& text_st, const std::string& fol_text, Gui& gui);

// Saves the largest size photo i offers (url_o, url_k, url_h, url_l, url_c,
// url_z, url_m: the first present), through down_main.
void max_size_sub(const nlohmann::json& i, const PhotoMeta& meta, const std::string& fol_st,
                  Gui& gui);

// The pause between pages. With page_wait unset it lasts until 5 seconds have
// passed since page_began; with page_wait 0 there is no pause and no message;
// otherwise it lasts page_wait seconds. It ends early when the run flag is
// cleared.
void wait_func(Gui& gui, std::chrono::steady_clock::time_point page_began);

}  // namespace quillaby
