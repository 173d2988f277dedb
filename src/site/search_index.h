#pragma once
// The site's search: one row per photo shown (its id, title, the words of
// its title, description and tags, whether it has a thumbnail), written as
// a script the search page loads, since a page opened from disk may not
// fetch a file.
#include <functional>
#include <string>
#include <vector>

#include "site/backup.h"

namespace quillaby::site {

// The text of site/data/search.js for `shown`, in their order.
std::string search_index(const std::vector<const Photo*>& shown,
                         const std::function<bool(const std::string& id)>& has_thumb);

}  // namespace quillaby::site
