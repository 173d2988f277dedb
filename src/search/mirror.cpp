#include "search/mirror.h"

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "account/session.h"
#include "account/sign_in.h"
#include "catalog/catalog.h"
#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/url.h"
#include "search/account_tidy.h"
#include "search/backup_report.h"
#include "search/page_loop.h"
#include "search/removals.h"
#include "search/request.h"
#include "search/source_sync.h"

namespace quillaby {

namespace {

using nlohmann::json;

// The service's answer for a photo id it does not know.
constexpr int kPhotoNotFound = 1;

json read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json();
  return json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr,
                     false);
}

// The account the backup's last report was written for, or "".
std::string backup_account(const std::string& root_dir) {
  const json doc = read_json(root_dir + "/" + kBackupReportFile);
  if (!doc.is_object() || !doc.contains("account") || !doc["account"].is_object()) return "";
  const json& a = doc["account"];
  return a.contains("id") && a["id"].is_string() ? a["id"].get<std::string>() : "";
}

// A photo's title as its JSON sidecar kept it; "" without one. The service
// can no longer tell it.
std::string kept_title(const std::string& root_dir, const std::string& photo_id) {
  const json doc = read_json(root_dir + "/" + photo_id + ".json");
  return doc.is_object() && doc.contains("title") && doc["title"].is_string()
             ? doc["title"].get<std::string>()
             : "";
}

// A filter leaves photos out of the listing that are still on the service.
bool filtered_run(const Settings& s) {
  return s._media != 0 || s._license != 0 || s.start_page != 1 || s.end_page != 0;
}

// Why this run's listing cannot be trusted to tell what is gone, or "".
std::string refusal(const Session& session, const std::string& root_dir,
                    const StreamListing& listing, FaultCountingGui& gui) {
  if (filtered_run(settings()))
    return tr("絞り込んだ実行です（メディア・ライセンス・ページの範囲）。");
  if (!catalog_enabled()) return tr("カタログがありません。");
  if (!api_signing_on()) return tr("サインインしていません。");
  if (gui.faults() != 0) return tr("この実行でエラーがありました。");
  if (listing.ids.empty()) return tr("写真の一覧が空でした。");
  const auto listed = static_cast<long long>(listing.ids.size());
  if (!listing.total || *listing.total != listed)
    return tr("一覧にあった{1}枚が、一覧の総数{2}枚と合いません。", listed,
              listing.total.value_or(0));
  const std::string account = backup_account(root_dir);
  if (account.empty())
    return tr("バックアップのアカウントがまだわかりません（{1} がありません）。",
              kBackupReportFile);
  if (account != session.nsid)
    return tr(
        "バックアップのアカウント（{1}）は、サインインしているアカウント（{2}）ではありません。",
        account, session.nsid);
  const auto count = service_photo_count(session, gui);
  if (!count) return tr("サービスの写真の数がわかりません。");
  if (*count != listed)
    return tr("一覧にあった{1}枚が、サービスの写真の数{2}枚と合いません。", listed, *count);
  return "";
}

enum class Asked { found, gone, failed };

// One photo the listing left out, asked for as its owner.
Asked ask_photo(const std::string& photo_id, Gui& gui) {
  const std::string body = fetch_answer(
      method_request("flickr.photos.getInfo", "&photo_id=" + encode_component(photo_id)), gui,
      CallKind::lookup);
  if (body.empty() || run_stopped()) return Asked::failed;
  if (is_fail_answer(body, kPhotoNotFound)) return Asked::gone;
  try {
    answer_member(parse_answer(body), "photo");
    return Asked::found;
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  return Asked::failed;
}

}  // namespace

MirrorOptions& mirror_options() {
  static MirrorOptions options;
  return options;
}

bool too_many_gone(std::size_t gone, std::size_t catalogued) {
  constexpr std::size_t kMost = 50, kMostPercent = 5;
  return gone > kMost || gone * 100 > catalogued * kMostPercent;
}

bool mirroring_removals() { return settings().mirror_removals == 1 || mirror_options().mirror; }

void set_aside(const std::string& root_dir, const std::vector<Removal>& asked, Gui& gui) {
  std::vector<Removal> removals;
  try {
    removals = without_kept_copies(asked, gui);
  } catch (...) {
    // Nothing is moved on a guess.
    QB_ERROR_MES(gui);
    return;
  }
  if (!mirror_options().dry_run) return move_aside(root_dir, removals, gui);
  const std::string& prefix = settings().local_folder;
  for (const Move& m : planned_moves(root_dir, removals))
    gui.mes(tr("移すはずのファイル（何も変えません）: {1} → {2}", disk_path_of(prefix, m.from),
               disk_path_of(prefix, m.to)),
            1);
}

void watch_listing(PhotoSource& source, StreamListing& listing) {
  if (!mirroring_removals()) return;
  // Only a walk of everything can tell what the service no longer lists.
  source.walk_whole = true;
  source.complete = [&listing, before = source.complete](json& answer, Gui& gui) {
    if (before) before(answer, gui);
    if (!listing.total) listing.total = answer_total(answer);
    for (const json& photo : answer_photos(answer)) {
      const auto id = photo.is_object() ? photo.find("id") : photo.end();
      if (id != photo.end()) listing.ids.insert(member_text(*id, "id"));
    }
  };
}

void mirror_removals(const Session& session, const std::string& root_dir,
                     const StreamListing& listing, FaultCountingGui& gui) {
  if (!mirroring_removals() || run_stopped()) return;
  try {
    if (const std::string why = refusal(session, root_dir, listing, gui); !why.empty()) {
      gui.mes(tr("サービスから消えた写真は探しません: {1}", why), 1);
      return;
    }
    std::map<std::string, std::vector<std::string>> catalogued;
    for (const CatalogFile& f : photostream_rows(root_dir))
      catalogued[f.photo_id].push_back(f.path);
    // A photo the duplicate store removed has no file to move; gone, it is
    // told in the manifest and no longer holds the file kept for it.
    for (const CatalogFile& f : photostream_duplicates(root_dir)) catalogued[f.photo_id];

    std::vector<Removal> gone;
    for (auto& [id, paths] : catalogued) {
      if (listing.ids.count(id) != 0) continue;
      switch (ask_photo(id, gui)) {
        case Asked::found:
          gui.mes(tr("{1}: 一覧にありませんでしたが、サービスにはあるので残します。", id), 1);
          break;
        case Asked::gone:
          gone.push_back({id, kept_title(root_dir, id), "gone from the service", paths});
          break;
        case Asked::failed:
          // What the service could not answer is not known to be gone.
          gui.mes(tr("サービスから消えた写真は移しません: 問い合わせに失敗しました。"), 1);
          return;
      }
      if (run_stopped()) return;
    }
    if (gone.empty()) return;

    const bool too_many = too_many_gone(gone.size(), catalogued.size());
    if (mirror_options().dry_run) {
      set_aside(root_dir, gone, gui);
      if (too_many) gui.mes(tr("多すぎるので、--confirm-removals なしでは移しません。"), 1);
      return;
    }
    if (too_many && !mirror_options().confirmed &&
        !gui.confirm(tr("サービスから消えた写真が{1}枚あります（バックアップの{2}枚のうち）。"
                        "removed/ に移しますか？",
                        gone.size(), catalogued.size()))) {
      gui.error_line(
          tr("サービスから消えた写真が{1}枚あり、多すぎるので何も移しません"
             "（バックアップの{2}枚の5%か50枚を超えています）。確かめてから "
             "--confirm-removals を付けて実行してください。",
             gone.size(), catalogued.size()));
      return;
    }
    gui.mes(tr("サービスから消えた写真{1}枚を removed/ に移します。", gone.size()), 1);
    set_aside(root_dir, gone, gui);
    Catalog catalog(catalog_options().path);
    for (const Removal& r : gone) catalog.forget_same_as(r.photo_id);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

}  // namespace quillaby
