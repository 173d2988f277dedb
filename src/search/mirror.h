#pragma once
// Removals mirrored, opt-in: after a complete walk of the photostream, a
// catalogued photo that the walk did not list and that the service, asked
// for it directly, no longer knows is moved aside (search/removals.h),
// never deleted. It acts only on a listing it can trust: whole, unfiltered,
// of the backup's own account, in a run without any error; and it stops
// to ask before moving more than a few.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillaby {

class FaultCountingGui;
class Gui;
struct Removal;
struct PhotoSource;
struct Session;

// The command line's part: --mirror-removals (on whatever the settings
// say), --confirm-removals (the guard's question answered yes) and
// --dry-run (what the account's run would move aside, for any reason, is
// listed, and nothing moves). Process-wide, as
// catalog_options(); settings read again before a run leave it alone.
struct MirrorOptions {
  bool mirror = false;
  bool confirmed = false;
  bool dry_run = false;
};
MirrorOptions& mirror_options();

// Whether this run mirrors removals: mirror_removals = 1, or the command
// line.
bool mirroring_removals();

// More gone at once than 50, or than 5 % of the catalogued photos, looks
// like a fault of the service or of the sign-in rather than the user's
// deletions: nothing moves until the user says so.
bool too_many_gone(std::size_t gone, std::size_t catalogued);

// move_aside (search/removals.h) of what without_kept_copies leaves; in a
// dry run, the moves it would make are listed instead and nothing changes.
void set_aside(const std::string& root_dir, const std::vector<Removal>& removals, Gui& gui);

// What one walk of the photostream listed.
struct StreamListing {
  std::set<std::string> ids;
  std::optional<long long> total;  // as the first page told it
};

// With mirroring on, has `source` walked whole and its pages' photo ids and
// total noted in `listing`. Otherwise leaves the source as it is.
void watch_listing(PhotoSource& source, StreamListing& listing);

// At the end of a run of the account's backup (its folder `root_dir`, a
// path) that counted its errors in `gui`: with mirroring on, moves aside
// what is gone from the service, or logs why nothing is looked at.
void mirror_removals(const Session& session, const std::string& root_dir,
                     const StreamListing& listing, FaultCountingGui& gui);

}  // namespace quillaby
