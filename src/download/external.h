#pragma once
// Fetching through the outside `wget` program, and the garbage rule that
// every saving route shares.
#include <string>

namespace quillaby {

class Gui;

// A saved body of this many bytes or fewer is no real image.
constexpr unsigned long long kGarbageMax = 4000;

// When a regular file of kGarbageMax bytes or fewer is at hozon_path, logs
// the garbage message and deletes it (a failed deletion is reported).
void remove_if_garbage(const std::string& hozon_path, Gui& gui);

// The external video route: wget with a single try and its own time-outs,
// the garbage rule, then the duplicate check when it is enabled.
void wget_video_down(const std::string& down_url, const std::string& hozon_path, Gui& gui);

// The external image route: wget with a single try, the garbage rule, then
// post-processing of a surviving file.
void wget_down(const std::string& down_url, const std::string& hozon_path, const std::string& title,
               const std::string& tags, const std::string& description,
               const std::string& ownername, const std::string& datetaken,
               const std::string& fol_st, Gui& gui);

// The program started for both routes; tests point it at a stand-in.
std::string& wget_program();

}  // namespace quillaby
