#pragma once
// The signed-in account's backup: its photostream at every privacy level,
// every album as a folder of links to the photostream's files (a photo's
// bytes are stored once however many albums hold it), and its favourites,
// all under <down_folder>/<username>/. The photostream is known to the
// catalogue: a re-run asks only for what was uploaded since the last one,
// then for the photos changed since (search/updated_photos.h).
#include <string>
#include <vector>

namespace quillaby {

class Gui;
struct AlbumFacts;
struct Session;

// Whether `user` (a user-mode text, or the user of a profile's address)
// names the signed-in account: "me" always does, so that it can be refused
// without sign-in; otherwise the account's id or its name.
bool names_own_account(const std::string& user);

// When `user` names the signed-in account, runs its backup from the
// photostream to the favourites and returns true; "me" without sign-in logs
// why nothing runs and returns true. Otherwise returns false at once.
// Failures are reported; Stop ends the backup between any two files.
bool account_main_loop(const std::string& user, Gui& gui);

// The albums of the account, in the list's order, with their folders named
// as the backup names them, their photos and videos and their last change. A page that cannot be
// read is reported and ends the list with the albums read so far.
std::vector<AlbumFacts> account_albums(const Session& session, Gui& gui);

// The account's folder, as fol_st.
std::string account_root(const Session& session);

}  // namespace quillaby
