#pragma once
// The proof that an account's backup is whole: the catalogue and the disk
// compared with the counts the service gives (the account's photos, each
// album's, the favourites'), a handful of calls rather than a listing. Told
// as one log line and written whole to <username>/backup-report.json.
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillaby {

class Gui;
struct Session;

// The report's name in the account's folder.
inline constexpr const char* kBackupReportFile = "backup-report.json";

// An album as the service lists it, and its folder's name under albums/.
struct AlbumFacts {
  std::string id, title, folder;
  long long service_count = 0;  // photos and videos
  // The list's own counts and its last change (Unix seconds; 0: not given),
  // for a list of the albums to choose from.
  long long photos = 0, videos = 0, updated = 0;
};

struct BackupCheck {
  // fol_st of the account's folder (the photostream's).
  std::string root;
  // The albums as the run just listed them; none: they are asked for.
  std::optional<std::vector<AlbumFacts>> albums;
  // Photos the run listed whose every file failed.
  std::set<std::string> failed_photos;
  // Catalogue paths a check just found missing or changed (their files are
  // not read again); without a check, files are only looked at.
  std::optional<std::set<std::string>> damaged;
};

struct BackupReport {
  std::optional<long long> service_photos, service_favorites;
  long long photos = 0, favorites = 0;
  long long albums_whole = 0, albums = 0;
  // The collections <username>/collections/ holds, and those whose every
  // album is whole.
  long long collections_whole = 0, collections = 0;
  long long videos_below_original = 0;
  bool complete = false;  // nothing is short (videos below their original are not short)
};

// The account's own count of its photos and videos (people.getInfo's
// photos.count), or nothing (the failure reported).
std::optional<long long> service_photo_count(const Session& session, Gui& gui);

// Compares, logs the summary line, writes the report file. A shortfall is
// reported as one error line naming the file; failures to ask or to write
// are reported. Nothing is done with the catalogue off.
BackupReport report_backup(const Session& session, const BackupCheck& check, Gui& gui);

}  // namespace quillaby
