#pragma once
// Request intake: Start, Paste and Drop turn a text and the selected mode into
// the query and the search name, then start a run or queue the text.
#include <string>

#include "core/gui.h"

namespace quillaby {

enum class IntakePath { start, paste, drop };

// Reduces the photo site's addresses to their last part and removes every "/".
std::string url_fix(const std::string& input_url);

// True when the text holds an http(s) address.
bool is_address(const std::string& text);

// The query and the search name for one request, and the text of the start
// message, as the path and mode require.
struct IntakeValues {
  std::string enc_tag;
  std::string tag;
  std::string message;
};
IntakeValues intake_values(IntakePath path, Mode mode, const std::string& input, Gui& gui);

// The address in a dropped URL's text: a URI list (RFC 2483) gives its first
// address, without the line break and comment lines around it.
std::string dropped_url(const std::string& data);

// Runs on the GUI thread: starts a run when idle, otherwise queues the text.
// An address of the site that recognise_address knows becomes its own kind
// of request (queued with the text), whatever the mode; any other text takes
// the values of intake_values. `name`, when not empty, is the readable name
// the request is listed under.
void intake(IntakePath path, const std::string& input, Gui& gui, const std::string& name = {});

}  // namespace quillaby
