#include "download/post.h"

namespace quillaby {

// Post-processing arrives with the EXIF tool; until then saved files are left
// as they are.
void after_down(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&, const std::string&, const std::string&, Gui&) {}

}  // namespace quillaby
