#pragma once
// Log text on its way to a terminal. Titles, album names, error messages and
// addresses come from the service and may carry escape sequences that a
// terminal obeys (set its title, write the clipboard, clear the screen):
// shown on a terminal, every control character is written as \xNN instead.
// A file or a pipe gets the bytes as they are, for the scripts that read it.
#include <cstdio>
#include <string>
#include <string_view>

namespace quillaby {

// `text` with each control character (C0 but the tab, DEL, C1) and each byte
// that is no part of a whole UTF-8 character written as "\xNN".
std::string terminal_safe(std::string_view text);

// Whether `out` is a terminal.
bool is_terminal(std::FILE* out);

// Appends one log line and its line break to `out`, made terminal_safe when
// `terminal`.
void append_log_line(std::string& out, std::string_view line, bool terminal);

}  // namespace quillaby
