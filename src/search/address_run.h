#pragma once
// The runs of the site's addresses: a user's photos by chosen name, a tag,
// an album, a user's favourites, a gallery, a group's pool and a single
// photo. Each resolves what it needs with the service's look-up methods and
// then walks its list through the same page loop as a search.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/site_address.h"

namespace quillaby {

class Gui;

// Runs the request a recognised address makes, from its look-ups to the end
// of its list. Failures are reported; a failed look-up ends the request.
void address_main_loop(const SiteAddress& address, Gui& gui);

// True for an account id (digits "@N" digits), which needs no look-up.
bool is_account_id(const std::string& user);

// An id the service gave (an account, album, gallery or group id), checked
// before it goes into a request or a folder name: nothing but letters,
// digits, "_", "-" and "@". Throws ParseError naming `what`.
std::string checked_id(const nlohmann::json& value, const std::string& what);

// A text member that comes as text or as {"_content": text}; "" when absent.
// Throws ParseError for a member of another kind.
std::string content_text(const nlohmann::json& object, const char* name);

// A single photo's page of one, as a list answer holds it ({"photos":
// {"total": 1, "photo": [...]}}): its members taken from its getInfo answer's
// "photo" and its sizes' addresses from its getSizes answer's "sizes", under
// the names a search's extras give them (url_sq ... url_o).
nlohmann::json single_photo_page(const nlohmann::json& info, const nlohmann::json& sizes);

}  // namespace quillaby
