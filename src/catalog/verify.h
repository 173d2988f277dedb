#pragma once
// The check of what is on disk: every file the catalogue names is read back
// and its MD5 compared with the one recorded when it was saved.
#include <functional>
#include <iosfwd>
#include <set>
#include <string>

namespace quillaby {

struct VerifyCounts {
  long long checked = 0, missing = 0, changed = 0;
  std::set<std::string> damaged;  // the catalogue's paths of those missing or changed
};

// Checks every file of the catalogue at `catalog_path`, under
// `download_folder` (a prefix, as local_folder). Each missing file and each
// file whose MD5 differs is written to `out` as one line and marked in the
// catalogue, so that the next run of its source fetches it again; a file
// found whole again loses its mark. `progress` hears of each file checked.
// Throws DbError when the catalogue cannot be read or marked.
VerifyCounts verify_catalog(const std::string& catalog_path, const std::string& download_folder,
                            std::ostream& out,
                            const std::function<void(long long done, long long total)>& progress);

}  // namespace quillaby
