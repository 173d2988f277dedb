#include "search/photo_plan.h"

#include <string_view>

#include "core/errors.h"
#include "core/settings.h"
#include "download/ahead.h"
#include "net/policy.h"
#include "search/request.h"
#include "search/video_source.h"

namespace quillaby {

using nlohmann::json;

namespace {

// A size's label: its address member without "url_".
std::string size_label(std::string_view member) {
  return std::string(member.substr(member.rfind('_') + 1));
}

std::string without_zz(std::string url) {
  static const std::string zz = "?zz=1";
  for (auto at = url.find(zz); at != std::string::npos; at = url.find(zz, at))
    url.erase(at, zz.size());
  return url;
}

// Reads member `name` of photo i into `out` when the photo has it.
void read_member(const json& i, const char* name, std::string& out) {
  if (const auto m = i.find(name); m != i.end()) out = member_text(*m, name);
}

struct SizeStep {
  const char* member;
  long long Settings::*flag;
  bool stop_check_after;
};

// The order in which a photo's sizes are saved, and where Stop is looked at.
// url_s has its place under _s, which no setting turns on.
constexpr SizeStep kSizeSteps[] = {
    {"url_z", &Settings::_z, true},    {"url_c", &Settings::_c, true},
    {"url_o", &Settings::_o, true},    {"url_l", &Settings::_b, false},
    {"url_t", &Settings::_t, false},   {"url_s", &Settings::_s, false},
    {"url_n", &Settings::_n, false},   {"url_q", &Settings::_q, false},
    {"url_sq", &Settings::_sq, true},  {"url_h", &Settings::_h, true},
    {"url_k", &Settings::_k, false},   {"url_3k", &Settings::_3k, false},
    {"url_4k", &Settings::_4k, false}, {"url_5k", &Settings::_5k, false},
    {"url_6k", &Settings::_6k, false},
};

}  // namespace

std::optional<std::pair<std::string, std::string>> max_size_sub(const json& i) {
  for (const char* member : {"url_o", "url_6k", "url_5k", "url_4k", "url_3k", "url_k", "url_h",
                             "url_l", "url_c", "url_z", "url_m"}) {
    if (!i.contains(member)) continue;
    std::string url = member_text(i.at(member), member);
    if (std::string_view(member) == "url_z") url = without_zz(url);
    return std::pair{std::string(member), url};
  }
  return std::nullopt;
}

void plan_photo(const json& i, PageValues& v, std::optional<std::string>& img_url,
                const std::string& fol_st, PagePlan& plan) {
  const Settings& s = settings();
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
      video.resolve = [id = v.id, secret](Gui& gui) {
        return video_download_address(id, secret, gui);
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

    if (s.max_size == 1) {
      if (const auto url = max_size_sub(i))
        plan.save(image_file(url->second, v.meta, fol_st), v.id, size_label(url->first));
    } else {
      for (const SizeStep& step : kSizeSteps) {
        if (s.*step.flag == 1 && i.contains(step.member)) {
          std::string url = member_text(i.at(step.member), step.member);
          if (std::string_view(step.member) == "url_z") url = without_zz(url);
          plan.save(image_file(url, v.meta, fol_st), v.id, size_label(step.member));
        }
        if (step.stop_check_after) plan.stop_check();
      }
    }
    img_url = standard_image_address(v.farm, v.server, v.id, v.secret);
  } catch (...) {
    plan.failure(std::current_exception(), __LINE__);
  }
  // Before the first address of the search was built there is nothing to
  // save here.
  if (s.max_size != 1 && s._normal == 1 && img_url)
    plan.save(image_file(*img_url, v.meta, fol_st), v.id, "m");
  plan.photo_done(i);
}

void run_plan(const PagePlan& plan, long long& count, const std::function<void()>& counted,
              const PhotoSource& source, Gui& gui) {
  SaveAhead ahead(plan.files, static_cast<std::size_t>(settings().connections),
                  net_policy(settings()), plan.stop);
  std::vector<SaveResult> results(plan.files.size());
  const auto stop_here = [&] { return plan.stop.stop_requested() && !ahead.fetching(); };
  for (const PagePlan::Step& step : plan.steps) {
    ahead.fetch_ahead();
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
      if (const auto m = i.find("id"); m != i.end() && (m->is_string() || m->is_number()))
        id = member_text(*m, "id");
    }
    if (!id || seen.insert(*id).second) out.push_back(&i);
  }
  return out;
}

}  // namespace quillaby
