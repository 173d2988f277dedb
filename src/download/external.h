#pragma once
// Fetching through the outside `wget` program. What follows a fetch (garbage
// rule, duplicate check, post-processing) is down_main's business.
#include <functional>
#include <optional>
#include <string>

namespace quillaby {

class Gui;

// Told the temporary wget wrote, once wget has succeeded: the path to move
// it to, or nothing to drop it (the check reports why). Unset: hozon_path.
using WgetPlace = std::function<std::optional<std::string>(const std::string& temp_path)>;

// The external video route's fetch: wget with a single try and its own
// time-outs. The result is moved into place only when wget succeeds.
void wget_video_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
                     const WgetPlace& place = {});

// The external image route's fetch: wget with a single try.
void wget_down(const std::string& down_url, const std::string& hozon_path, Gui& gui,
               const WgetPlace& place = {});

// The program started for both routes; tests point it at a stand-in.
std::string& wget_program();

}  // namespace quillaby
