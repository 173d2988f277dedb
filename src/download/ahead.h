#pragma once
// Saving a page's files in photo order while the bodies of the next ones
// already arrive, several at a time. Everything the user sees (log lines,
// files, garbage removals, duplicate checks, post-processing) happens as in a
// run that fetches one file after the other; only the waiting overlaps.
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "download/save.h"
#include "net/policy.h"
#include "net/transfers.h"

namespace quillaby {

class Gui;

class SaveAhead {
 public:
  // `files`: the page's files in photo order, kept by reference. At most
  // `connections` of them are fetched ahead and not yet saved; with 1, a
  // file's transfer starts only when its turn has come. The transfers run
  // under `policy`; `stop` ends their retry waits and the fetching ahead.
  SaveAhead(const std::vector<FileToSave>& files, std::size_t connections, NetPolicy policy,
            std::stop_token stop);
  ~SaveAhead();  // transfers not yet saved are abandoned, their temporaries removed
  SaveAhead(const SaveAhead&) = delete;
  SaveAhead& operator=(const SaveAhead&) = delete;

  // While the run goes on, starts the transfers of the files ahead, in order,
  // up to the limit. A file that is already on disk (it will be skipped) or
  // that wget fetches needs none; one whose address is resolved in its turn
  // (FileToSave::resolve) starts then, and holds a place among the limit
  // until it is saved. A file whose path an
  // earlier unsaved file also has waits, and the files after it with it, until that one is saved:
  // it may create or remove what the skip decision looks at.
  void fetch_ahead();

  // A transfer was started that is not saved yet.
  bool fetching() const { return started_ > 0; }

  // Saves file k, the next in order, through down_main. Its built-in fetch
  // takes the transfer started for it, or makes one now.
  SaveResult save(std::size_t k, Gui& gui);

 private:
  const std::vector<FileToSave>& files_;
  std::size_t connections_;
  Transfers& transfers_;
  const NetPolicy policy_;
  const std::stop_token stop_;
  std::vector<std::optional<Transfers::Id>> ids_;
  std::size_t looked_ = 0;  // files fetch_ahead has passed
  std::size_t saved_ = 0;   // files saved
  std::size_t started_ = 0;
  // Places held for files whose transfers start in their turn.
  std::vector<bool> reserved_at_;
  std::size_t reserved_ = 0;
  // Paths of files passed and not yet saved.
  std::unordered_map<std::string, std::size_t> claimed_;
};

}  // namespace quillaby
