#pragma once
// The account's folders that only group what its albums hold:
// <account>/collections/, the service's collections nested as folders of
// links to the albums' folders (with collection.json in each), and
// <account>/not_in_any_album/, links to the photostream's files of photos
// that no album holds. Both are rebuilt whole from what the service says
// now; anything in them that it no longer names goes, but a saved photo
// file is never touched.
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillaby {

class Gui;

// Asks flickr.collections.getTree for the account `nsid` and rebuilds
// <root_dir>/collections/ from it. `album_folders` gives each album's
// folder name under <root_dir>/albums/ by the album's id; an album of a
// collection that the album list did not name is listed in collection.json
// without a link. A failure is reported and leaves the folders as they were.
void build_collections(const std::string& nsid, const std::string& root_dir,
                       const std::map<std::string, std::string>& album_folders, Gui& gui);

// A collection as <root_dir>/collections/ holds it, and its own albums'
// ids (those of its sub-collections are theirs).
struct BuiltCollection {
  std::string id, title;
  std::vector<std::string> album_ids;
};

// Every collection.json under <root_dir>/collections/, in the order of
// their folders' paths; an unreadable one is skipped. None when there is
// no tree.
std::vector<BuiltCollection> built_collections(const std::string& root_dir);

// Rebuilds <root_dir>/not_in_any_album/ with a link to each file of
// root_dir (the photostream's folder) whose photo is not among
// `album_photos` and which is not one of `album_files` (the files the
// album walks linked). Only photos and videos are linked: sidecars,
// temporaries and folders are not. Failures are reported.
void build_not_in_any_album(const std::string& root_dir,
                            const std::unordered_set<std::string>& album_photos,
                            const std::unordered_set<std::string>& album_files, Gui& gui);

}  // namespace quillaby
