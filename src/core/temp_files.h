#pragma once
// Our temporary files: a body being fetched, or a file being rewritten, is
// written beside its final path as ".quillaby-<pid>-<n>.part" and renamed
// into place only when whole. One place knows the form, so a later run can
// find the ones a killed run left behind.
#include <sys/types.h>

#include <functional>
#include <string>

namespace quillaby {

class Gui;

// A temporary name in the folder of `final_path` (the folder part including
// its "/", none for a bare name) that no other call in this process gives:
// every writer takes its number from the one counter, and the pid keeps
// processes apart.
std::string temp_path_beside(const std::string& final_path);

// The writer's process id when `name` (a file name, no folder) has exactly
// our form; 0 otherwise.
pid_t temp_name_pid(const std::string& name);

// Whether the process that wrote a temporary last modified at `mtime` may
// still be running. A process id that no longer runs: no. One that runs but
// started well after the file was last written has been given to another
// process since: no. Otherwise yes, and the file is left alone.
bool temp_writer_may_run(pid_t pid, time_t mtime);

// Removes from `folder` (a path, with or without a final "/") every regular
// file with our temporary form whose writer no longer runs. Returns how many
// it removed; a file that cannot be removed is reported and skipped.
// A temporary with more than one link was already linked into place when
// its writer ended; `placed` is shown it before it goes, so whatever was to
// be recorded about the placed file can be recorded now.
int remove_stale_temporaries(const std::string& folder, Gui& gui,
                             const std::function<void(const std::string&)>& placed = {});

// The same for a writer with no log (the settings file's): removes only the
// stale temporaries that were never linked into place, whose bytes nothing
// else names, and leaves any it cannot remove. Returns how many it removed.
int remove_stale_unplaced_temporaries(const std::string& folder);

}  // namespace quillaby
