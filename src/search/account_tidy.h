#pragma once
// What a complete run of an account's backup tidies, losing nothing: an
// album's entries of photos taken out of it, the folders of renamed albums,
// and the old files of replaced images (moved aside, search/removals.h).
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "search/removals.h"

namespace quillaby {

class Gui;

// Catalogue paths of each photo's files as this run saved or found them,
// by photo id.
using CurrentFiles = std::map<std::string, std::set<std::string>>;

// The catalogue's rows of the files directly in the account's folder
// `root_dir` (the photostream's) that are not gone; none when the catalogue
// is off.
std::vector<CatalogFile> photostream_rows(const std::string& root_dir);

// The photostream's photos the duplicate store removed, as the catalogue
// records them (Catalog::record_same_as); none when the catalogue is off.
std::vector<CatalogFile> photostream_duplicates(const std::string& root_dir);

// The photostream's catalogued files (names in the account's folder
// `root_dir`), by photo id, but those in `replaced`; none when the catalogue
// is off.
std::map<std::string, std::vector<std::string>> stream_files(const std::string& root_dir,
                                                             const std::vector<Removal>& replaced);

// The catalogued files whose content has digest `md5` and that are still
// there (not moved aside, not marked damaged, a file of the recorded size),
// as paths on disk in the catalogue's order; none when the catalogue is off.
// Where the duplicate store kept the bytes of a file it removed. Throws
// DbError.
std::vector<std::string> kept_files_with(const std::string& md5);
// The same, from the catalogue `catalog`.
std::vector<std::string> kept_files_with(Catalog& catalog, const std::string& md5);

// In an album's folder walked to its end, removes each entry that is not in
// `keep` and that is a link (the same file, or a symbolic link to it) to
// the photostream's file of its name, or to a catalogued file of its
// content (the entry of a photo the duplicate store removed links to the
// file kept instead): the file itself stays. Anything else is left.
void drop_old_entries(const std::string& album_dir, const std::string& root_dir,
                      const std::set<std::string>& keep, Gui& gui);

// Renames the folder of each album (id, folder name now) whose album.json
// lies in a folder of another name under albums/, when the new name is
// free; the log tells it.
void follow_renamed_albums(const std::string& root_dir,
                           const std::vector<std::pair<std::string, std::string>>& albums,
                           Gui& gui);

// The photostream's files an image replaced (the service gave the photo a
// new address, so its new file has another name): for each photo of
// `current`, the catalogued files of the same sizes that are not its files
// now. A photo this run did not list is taken for replaced only when the
// catalogue holds more than one file of a size for it (a run that saved the
// new file stopped before moving the old one): those older than the one
// saved for its latest change.
std::vector<Removal> replaced_files(const std::string& root_dir, const CurrentFiles& current);

}  // namespace quillaby
