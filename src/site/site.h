#pragma once
// The browsable copy of a backup: static pages beside it that open from disk
// with no network (<folder>/index.html, everything else under
// <folder>/site/), made from what the backup holds and never from the
// service. A re-run rewrites only the pages whose content changed and makes
// images only for new or changed files: site/manifest.json keeps what each
// page and image was made from.
#include <string>
#include <vector>

namespace quillaby {

class Gui;

struct SiteOptions {
  // Only the photos whose sidecar says "public", for putting online: built
  // whole under <folder>/site-public/, the photos' files linked into it, so
  // nothing of the private ones is reachable from it.
  bool public_only = false;
  // The folder of the templates, styles and scripts; "" finds the
  // installed one (site_data_folder()).
  std::string data_folder;
  // Image threads (0: one per core, at most 8).
  int threads = 0;
};

struct SiteResult {
  std::string index;                 // the home page's path
  std::vector<std::string> written;  // pages and files rewritten, relative to the site's root
  std::vector<std::string> removed;  // pages and images no longer shown
  long long images = 0;              // thumbnails and display images made
  long long photos = 0;              // photos shown
  long long image_failures = 0;
};

// The installed templates' folder: "<bin>/site" in the build tree (or
// "<bin>/../site" for its tests), "<bin>/../share/quillaby/site" when
// installed; "" when none is there.
std::string site_data_folder();

// Builds (or brings up to date) the site of the backup at `folder`. Throws
// Error when the folder or the templates cannot be read; an image that
// cannot be made is reported to `gui` and the build goes on.
SiteResult build_site(const std::string& folder, const SiteOptions& options, Gui& gui);

// The folders under `down_folder` (itself included) that hold a backup's
// sidecars: those the site is built for.
std::vector<std::string> site_sources(const std::string& down_folder);

// Builds the site of every source under `down_folder`, reporting each
// failure to `gui`; how many were built.
int build_sites(const std::string& down_folder, const SiteOptions& options, Gui& gui);

// The end of an account's backup at `folder`: with [advanced] site = 1 and
// sidecars to read, its site is brought up to date, and a failure reported.
void site_after_backup(const std::string& folder, Gui& gui);

}  // namespace quillaby
