#include "search/photo_plan.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/sizes.h"
#include "download/ahead.h"
#include "net/policy.h"
#include "search/request.h"
#include "search/video_source.h"

namespace quillaby {

using nlohmann::json;

namespace {

std::string without_zz(std::string url) {
  static const std::string zz = "?zz=1";
  for (auto at = url.find(zz); at != std::string::npos; at = url.find(zz, at))
    url.erase(at, zz.size());
  return url;
}

// The address photo i gives for `size`, which it has.
std::string size_address(const json& i, const PhotoSize& size) {
  const std::string member(size.member);
  std::string url = member_text(i.at(member), member);
  return size.strips_zz ? without_zz(std::move(url)) : url;
}

// The largest size photo i offers, or none.
const PhotoSize* largest_offered(const json& i) {
  static const std::vector<const PhotoSize*> largest_first = sizes_by(&PhotoSize::largest_rank);
  for (const PhotoSize* size : largest_first)
    if (i.contains(size->member)) return size;
  return nullptr;
}

// Reads member `name` of photo i into `out` when the photo has it.
void read_member(const json& i, const char* name, std::string& out) {
  // A missing member leaves `out` untouched, which is how a value from an earlier photo carries
  // over.
  if (const auto m = i.find(name); m != i.end()) out = member_text(*m, name);
}

// What the EXIF tool may add to a file that lacks it: whether the date
// taken is known, and the place. A member of another kind is left out
// rather than costing the photo: these only add to what the file says.
void read_camera_fields(const json& i, PhotoMeta& meta) {
  const auto text = [&i](const char* name) {
    const auto m = i.find(name);
    return m != i.end() && (m->is_string() || m->is_number()) ? member_text(*m, name)
                                                              : std::string();
  };
  meta.datetaken_unknown = text("datetakenunknown") == "1";
  meta.latitude = text("latitude");
  meta.longitude = text("longitude");
}

}  // namespace

std::optional<std::pair<std::string, std::string>> max_size_sub(const json& i) {
  const PhotoSize* size = largest_offered(i);
  if (!size) return std::nullopt;
  return std::pair{std::string(size->member), size_address(i, *size)};
}

void plan_photo(const json& i, PageValues& v, std::optional<std::string>& img_url,
                const std::string& fol_st, PagePlan& plan) {
  const Settings& s = settings();
  const std::size_t files_before = plan.files.size();
  bool failed = false;
  try {
    read_member(i, "id", v.id);
    if (const auto media = i.find("media"); media != i.end() && *media == "video") {
      // The id names the video's file, so it must not name a path: one that
      // did could reach outside the search's folder.
      if (v.id.find_first_of("/\\") != std::string::npos)
        throw ParseError("photo id " + v.id + " cannot name a file: it holds a path separator");
      FileToSave video = video_file(video_address(v.id), v.id, fol_st);
      std::string secret;
      read_member(i, "secret", secret);
      video.quality = std::make_shared<std::string>();
      video.resolve = [id = v.id, secret, quality = video.quality](Gui& gui) {
        return video_download_address(id, secret, gui, quality.get());
      };
      plan.save(std::move(video), v.id, "video");
    }
    plan.stop_check();

    read_member(i, "farm", v.farm);
    read_member(i, "server", v.server);
    read_member(i, "id", v.id);
    read_member(i, "secret", v.secret);
    if (i.contains("tags")) {
      v.meta.tags = member_text(i.at("tags"), "tags");
      for (char& c : v.meta.tags)
        if (c == ' ') c = ';';
    }
    read_member(i, "ownername", v.meta.ownername);
    read_member(i, "title", v.meta.title);
    if (const auto d = i.find("description"); d != i.end()) {
      if (!d->is_object() || !d->contains("_content"))
        throw ParseError("photo " + v.id +
                         ": description is not an object with _content: " + value_for_message(*d));
      v.meta.description = member_text(d->at("_content"), "description._content");
    }
    read_member(i, "datetaken", v.meta.datetaken);
    read_camera_fields(i, v.meta);

    if (s.max_size == 1) {
      if (const PhotoSize* size = largest_offered(i))
        plan.save(image_file(size_address(i, *size), v.meta, fol_st, v.id), v.id,
                  std::string(size->letters()));
    } else {
      for (const PhotoSize& size : kPhotoSizes) {
        if (size.standard_image) continue;
        if (s.*size.flag == 1 && i.contains(size.member))
          plan.save(image_file(size_address(i, size), v.meta, fol_st, v.id), v.id,
                    std::string(size.letters()));
        if (size.stop_after) plan.stop_check();
      }
    }
    img_url = standard_image_address(v.farm, v.server, v.id, v.secret);
  } catch (...) {
    plan.failure(std::current_exception(), __LINE__);
    failed = true;
  }
  // The standard image (the table's m row) comes last and outside the
  // guard. Before the first address of the search was built there is
  // nothing to save here.
  if (s.max_size != 1 && s._normal == 1 && img_url)
    plan.save(image_file(*img_url, v.meta, fol_st, v.id), v.id, "m");
  // Otherwise the photo would pass without a word, as if it had been saved.
  if (!failed && plan.files.size() == files_before)
    plan.line(tr("写真{1}には選んだサイズがないので、何も保存しません。", v.id));
  plan.photo_done(i);
}

void run_plan(const PagePlan& plan, long long& count, const std::function<void()>& counted,
              const PhotoSource& source, BusyHosts& busy, Gui& gui) {
  SaveAhead ahead(plan.files, static_cast<std::size_t>(settings().connections),
                  net_policy(settings()), plan.stop, {}, &busy);
  std::vector<SaveResult> results(plan.files.size());
  const auto stop_here = [&] { return plan.stop.stop_requested() && !ahead.fetching(); };
  for (const PagePlan::Step& step : plan.steps) {
    ahead.fetch_ahead(gui);
    switch (step.kind) {
      case PagePlan::Step::Kind::file:
        if (stop_here()) return;
        results[step.file] = ahead.save(step.file, gui);
        break;
      case PagePlan::Step::Kind::failure:
        gui.error_mes(step.error, step.line);
        break;
      case PagePlan::Step::Kind::stop_check:
        if (stop_here()) return;
        break;
      case PagePlan::Step::Kind::line:
        gui.mes(step.text, 1);
        break;
      case PagePlan::Step::Kind::photo_done:
        if (source.photo_saved) {
          std::vector<SavedFile> saved;
          for (std::size_t k = step.first; k < step.file; ++k)
            saved.push_back({plan.files[k], results[k]});
          try {
            source.photo_saved(*step.photo, saved, gui);
          } catch (...) {
            QB_ERROR_MES(gui);
          }
        }
        ++count;
        counted();
        if (stop_here()) return;
        break;
    }
  }
}

std::vector<const json*> unseen_photos(const json& photos, std::unordered_set<std::string>& seen) {
  std::vector<const json*> out;
  for (const json& i : photos) {
    std::optional<std::string> id;
    if (i.is_object()) {
      // An id of any other JSON type is treated as absent, so the entry is kept.
      if (const auto m = i.find("id"); m != i.end() && (m->is_string() || m->is_number()))
        id = member_text(*m, "id");
    }
    // The insertion also catches an id repeated within the same page. The pointers returned refer
    // into `photos`, which must outlive them.
    if (!id || seen.insert(*id).second) out.push_back(&i);
  }
  return out;
}

}  // namespace quillaby
