#pragma once
// Recognition of the photo site's addresses as users copy them: profiles,
// albums, favourites, galleries, group pools, tag pages and single photos,
// with or without scheme and "www.", with a trailing "/", a query or a
// fragment, and the short form of a photo. Pure functions of the text.
#include <optional>
#include <string>

#include "core/site_address.h"

namespace quillaby {

// What the text names, or nothing when it is not (exactly, apart from
// surrounding white space) one of the site's addresses we know. Every id and
// user is checked against the characters the site uses, so nothing that
// comes back can name a path or carry another request parameter.
std::optional<SiteAddress> recognise_address(const std::string& text);

// The photo id of the short form flic.kr/p/<id>: the id in base 58. Nothing
// for a character outside the alphabet or a value beyond 64 bits.
std::optional<std::string> decode_base58(const std::string& text);

// The log line's text for a recognised address, before "をダウンロードします。":
// the kind's word, a space, the id or name, and a space ("アルバム 721... ").
std::string address_message(const SiteAddress& address);

}  // namespace quillaby
