#pragma once
// What an address of the photo site names, as the intake recognised it. Plain
// data: the intake fills it, the queue carries it, the worker runs it.
#include <string>

namespace quillaby {

enum class AddressKind {
  none,       // not one of the site's addresses we know: the text is a plain request
  user,       // a user's photos (profile address), by account id or chosen name
  tag,        // a tag page
  album,      // an album (also the older "sets" form)
  favorites,  // a user's favourites
  gallery,    // a gallery
  group,      // a group's pool
  photo,      // a single photo page, or its short form
};

struct SiteAddress {
  AddressKind kind = AddressKind::none;
  // The user as the address names it (account id or chosen name); "" when
  // the address names none (a tag page, a group, a photo's short form).
  std::string user;
  // The album, gallery or photo id (digits), the group's name or id as the
  // address gives it, or the tag percent-encoded for a request.
  std::string id;
  // The tag as read (percent-decoded); for other kinds the same as id.
  std::string name;

  bool operator==(const SiteAddress& o) const {
    return kind == o.kind && user == o.user && id == o.id && name == o.name;
  }
};

}  // namespace quillaby
