/*
 * Wraps a photo source so that a photo's sidecars are written after the source's own step. The
 * wrapper skips a photo of which no file was kept, and gathers the licence names and the album,
 * where there are any, before it writes. The licence table is shared by the whole process and
 * stays until reset_sidecar_run clears it.
 */
#include "search/sidecar_step.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/url.h"
#include "download/sidecar.h"
#include "search/request.h"

namespace quillaby {

namespace {

// The run's licence table. Asked once: a failure is reported once and the
// run's sidecars go without the licences' names.
struct LicenceTable {
  std::mutex lock;
  bool asked = false;
  std::optional<Licences> table;
};

LicenceTable& licence_table() {
  static LicenceTable t;
  return t;
}

const Licences* run_licences(Gui& gui) {
  LicenceTable& t = licence_table();
  // Held through the request too, so a second thread waits for the first one's answer instead of
  // asking again.
  std::lock_guard<std::mutex> hold(t.lock);
  if (!t.asked) {
    // Set before the request, so a failed or unreadable answer is not asked for again until the
    // reset.
    t.asked = true;
    const std::string url = method_request("flickr.photos.licenses.getInfo", "");
    gui.mes(tr("{1}を取得します。", redact(url)), 1);
    const std::string body = fetch_answer(url, gui, CallKind::lookup);
    if (!body.empty()) {
      try {
        const nlohmann::json answer = parse_answer(body);
        answer_member(answer, "licenses");  // a stat:fail answer tells the service's word
        t.table = read_licences(answer);
      } catch (...) {
        QB_ERROR_MES(gui);
      }
    }
  }
  // The pointer outlives the lock and stays valid until reset_sidecar_run, which therefore must
  // not run while sidecars are being written.
  return t.table ? &*t.table : nullptr;
}

}  // namespace

void reset_sidecar_run() {
  LicenceTable& t = licence_table();
  std::lock_guard<std::mutex> hold(t.lock);
  t.asked = false;
  t.table.reset();
}

bool sidecars_list_digests() { return settings().metadata_json; }

PhotoSource with_sidecars(const PhotoSource& source) {
  if (!sidecars_wanted()) return source;
  PhotoSource hooked = source;
  hooked.photo_saved = [own = source.photo_saved, album = source.album](
                           const nlohmann::json& photo, const std::vector<SavedFile>& files,
                           Gui& gui) {
    // The source's own step first; its failure does not cost the sidecars.
    if (own) {
      try {
        own(photo, files, gui);
      } catch (...) {
        QB_ERROR_MES(gui);
      }
    }
    const bool any_kept =
        std::any_of(files.begin(), files.end(), [](const SavedFile& f) { return f.result.kept; });
    if (!any_kept) return;
    SidecarContext context;
    if (sidecars_need_licences(photo)) context.licences = run_licences(gui);
    if (album)
      if (const auto a = album()) context.albums.push_back(*a);
    write_sidecars(photo, files, context, gui);
  };
  return hooked;
}

}  // namespace quillaby
