#pragma once
// What people wrote of a photo and who is in it ([advanced] social:
// comments, notes, people, faves), asked photo by photo after a request's
// lists are walked, and written into the photos' JSON sidecars.
//
// The lists feed the pass: every photo whose JSON sidecar was written is
// noted (in the catalogue too, so a run that is stopped or killed leaves the
// rest to the next one), unless the catalogue says its sidecar already
// holds the parts asked as of the photo's last update. The pass then tells
// the cost once, and asks at the pacing clock's pace, a photo at a time: a
// photo's parts are written into its sidecar before the catalogue notes
// them done.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "search/page_loop.h"

namespace quillaby {

// The parts [advanced] social asks for.
struct SocialParts {
  bool comments = false, notes = false, people = false, faves = false;
  // Those of the settings; none unless JSON sidecars are written.
  static SocialParts asked();
  bool any() const { return comments || notes || people || faves; }
  // As the catalogue keeps them: "comments,notes,people,faves" in that order.
  std::string words() const;
  // Whether parts recorded as `words` hold all of these.
  bool within(const std::string& words) const;
  // Each part's word.
  std::vector<std::string> word_list() const;
  // getInfo tells the notes, and whether anyone is tagged in the photo.
  bool needs_info() const { return notes || people; }
};

// The most faves one getFavorites page holds.
inline constexpr long long kFavesPerPage = 50;

// The calls asking for one photo's parts may make: comments when it has
// any (or its count is not known), getInfo, people when anyone may be
// tagged, and the faves' pages.
long long social_calls(const SocialParts& parts, std::optional<long long> comments,
                       std::optional<long long> faves);

// The sidecar's parts from the service's answers (each as the service
// sends it, stat and all). Throws ParseError for an answer without the
// member that holds them.
nlohmann::ordered_json comment_items(const nlohmann::json& answer);
nlohmann::ordered_json note_items(const nlohmann::json& info);
nlohmann::ordered_json people_items(const nlohmann::json& answer);
nlohmann::ordered_json fave_items(const nlohmann::json& answer);
// getInfo's has_people and location, as the sidecar writes them.
bool info_has_people(const nlohmann::json& info);
nlohmann::ordered_json info_location(const nlohmann::json& info);
bool info_taken_unknown(const nlohmann::json& info);

// The source with the feeding step after its own photo_saved (which writes
// the sidecars), when [advanced] social asks for any part.
PhotoSource with_social(const PhotoSource& source);

// Runs `walk` (a request's lists); then, unless this runs inside another
// with_social_pass, the pass over the photos noted, including those an
// earlier run left unfinished, unless Stop was asked for.
void with_social_pass(Gui& gui, const std::function<void()>& walk);

}  // namespace quillaby
