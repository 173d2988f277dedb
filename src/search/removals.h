#pragma once
// Files an account's backup no longer shows are moved aside, never deleted:
// into <username>/removed/<YYYY-MM-DD>/, each move told in that folder's
// removed.json (ids, titles, paths, why) before it is made, and the
// catalogue's row following the file, marked gone. A kill at any point
// leaves every file in its place or in removed/; the next run finishes the
// moves its manifest names.
#include <string>
#include <vector>

namespace quillaby {

class Gui;

// One photo's files to move aside: catalogue paths (catalog/catalog.h).
// None for a photo the duplicate store removed: it is only told.
struct Removal {
  std::string photo_id, title;
  std::string why;  // "replaced", "gone from the service"
  std::vector<std::string> paths;
};

// Where one move goes: the catalogue path a file had, and the one it gets.
struct Move {
  std::string from, to;
};

// The moves `removals` would make from the account's folder `root_dir` (a
// path, as search_folder gives it) into removed/<today>/: names already taken
// there get a ".<n>" before their extension.
std::vector<Move> planned_moves(const std::string& root_dir, const std::vector<Removal>& removals);

// `removals` without the files that still keep the bytes of a photo the
// duplicate store removed and that is not among them, when no other file
// kept there does: moved aside, that photo would lose its bytes. Each is
// told and stays. Unchanged with the catalogue off. Throws DbError.
std::vector<Removal> without_kept_copies(const std::vector<Removal>& removals, Gui& gui);

// Makes the moves: removed.json first, then the renames, then the
// catalogue. Failures are reported; a file that cannot be moved stays.
void move_aside(const std::string& root_dir, const std::vector<Removal>& removals, Gui& gui);

// Finishes what an interrupted move_aside began: every move a manifest
// under removed/ names whose file is still in place is made, and the
// catalogue's row follows. Failures are reported.
void finish_moves(const std::string& root_dir, Gui& gui);

}  // namespace quillaby
