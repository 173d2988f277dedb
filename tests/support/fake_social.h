#pragma once
// What people wrote of photos and who is in them, as the fake photo service
// answers it: flickr.photos.comments.getList, flickr.photos.getInfo (notes,
// people.haspeople, location, dates), flickr.photos.people.getList and
// flickr.photos.getFavorites (paged, at most 50 a page), in the service's
// JSON layouts. A photo the fake does not know is answered as the service
// answers one that is gone: stat:fail, code 1, "Photo not found".
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_service.h"
#include "search/pacing.h"

namespace quillaby::test {

struct FakeSocialPhoto {
  // As the service's entries (fake_comment, fake_note, fake_person, fake_fave).
  std::vector<nlohmann::json> comments, notes, people, faves;
  bool has_people = false;
  // getInfo's location member; none when null.
  nlohmann::json location = nullptr;
  bool taken_unknown = false;
  std::string last_update = "1600000000";
  // Methods answered stat:fail with a code for this photo ("code 2":
  // permission denied).
  std::map<std::string, int> fail;
};

// Installs the four methods on `service` for `photos` (by photo id).
void serve_social(FakeService& service, std::map<std::string, FakeSocialPhoto> photos);

// Entries as the service writes them: ids and times as text.
nlohmann::json fake_comment(const std::string& id, const std::string& author,
                            const std::string& text, long long date);
nlohmann::json fake_note(const std::string& id, const std::string& author, int x, int y, int w,
                         int h, const std::string& text);
// A person tagged; `box` adds x, y, w and h.
nlohmann::json fake_person(const std::string& nsid, bool box);
nlohmann::json fake_fave(const std::string& nsid, long long date);
// getInfo's location member: a place in San Francisco, every level named.
nlohmann::json fake_location();

// A pacing clock whose waits end at once, moving its time on by what they
// waited: a run paced at 3,600 calls an hour takes no time.
GateClock instant_gate_clock();

}  // namespace quillaby::test
