#include "search/page_loop.h"

namespace quillaby {

// Placeholder until the page loop lands.
void flicker_main_loop(const std::string&, const std::string&, Gui&) {}

}  // namespace quillaby
