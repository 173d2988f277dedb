#pragma once
// A page's photo plan: what each photo of an answered page asks to be saved,
// in the order a one-at-a-time run saves it, and carrying that plan out with
// the transfers of the files ahead running meanwhile.
#include <cstddef>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/gui.h"
#include "download/ahead.h"
#include "download/photo.h"
#include "download/save.h"
#include "search/page_loop.h"

namespace quillaby {

// Values that start afresh with every page. A member a photo lacks keeps the
// value an earlier photo of the same page gave it.
struct PageValues {
  PhotoMeta meta;
  std::string farm = "0", server = "0", id = "0", secret = "0";
};

// A page's work in the order a one-at-a-time run does it: the files to save,
// the failures to report, and the points where Stop is looked at. Made from
// the answer alone, before anything is fetched, so the files' transfers can
// start ahead of their turn.
struct PagePlan {
  struct Step {
    enum class Kind { file, failure, stop_check, photo_done, line };
    Kind kind;
    // file: index into `files`; photo_done: the end of the photo's files.
    std::size_t file = 0;
    std::exception_ptr error;
    int line = 0;
    // photo_done: the photo, and the index of its first file.
    const nlohmann::json* photo = nullptr;
    std::size_t first = 0;
    // line: the log line, told in its place.
    std::string text = {};
  };
  std::vector<FileToSave> files;
  std::vector<Step> steps;
  // The run's: its stop checks and its files' transfers end on it.
  std::stop_token stop;
  std::size_t photo_first = 0;
  // The files' digests are wanted: the catalogue records them, or the
  // sidecars list them.
  bool digests = false;
  // The catalogue's rows, when one records the run (FileToSave::catalogued).
  std::function<bool(const std::string& path)> catalogued;
  // The files the duplicate store kept, when one records the run
  // (FileToSave::kept_copy).
  std::function<std::optional<KeptCopy>(const std::string& path)> kept_copy;

  void save(FileToSave f, const std::string& id, std::string label) {
    f.photo_id = id;
    f.label = std::move(label);
    f.digest = digests;
    f.catalogued = catalogued;
    f.kept_copy = kept_copy;
    steps.push_back({Step::Kind::file, files.size(), nullptr, 0});
    files.push_back(std::move(f));
  }
  void failure(std::exception_ptr e, int line) {
    steps.push_back({Step::Kind::failure, 0, std::move(e), line});
  }
  void stop_check() { steps.push_back({Step::Kind::stop_check, 0, nullptr, 0}); }
  void line(std::string text) {
    steps.push_back({Step::Kind::line, 0, nullptr, 0, nullptr, 0, std::move(text)});
  }
  void photo_done(const nlohmann::json& photo) {
    steps.push_back({Step::Kind::photo_done, files.size(), nullptr, 0, &photo, photo_first});
    photo_first = files.size();
  }
};

// Plans photo i. A stop check that finds Stop asked leaves the photo
// loop, and the photo then does not count.
void plan_photo(const nlohmann::json& i, PageValues& v, std::optional<std::string>& img_url,
                const std::string& fol_st, PagePlan& plan);

// Carries out a page's plan in its order, the transfers of the files ahead
// running meanwhile. After Stop no transfer starts; those already started
// are still saved in their turn, with everything between them, and the page
// ends where none lies ahead.
// `busy`: the image hosts the search has found busy, over all its pages.
void run_plan(const PagePlan& plan, long long& count, const std::function<void()>& counted,
              const PhotoSource& source, BusyHosts& busy, Gui& gui);

// The photos of a page that this search has not listed before, noting their
// ids as listed. A photo without a readable id cannot be recognised again,
// so it always counts as new.
std::vector<const nlohmann::json*> unseen_photos(const nlohmann::json& photos,
                                                 std::unordered_set<std::string>& seen);

}  // namespace quillaby
