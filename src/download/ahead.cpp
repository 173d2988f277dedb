#include "download/ahead.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/gui.h"

namespace quillaby {

namespace {

bool exists_at(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace

SaveAhead::SaveAhead(const std::vector<FileToSave>& files, std::size_t connections,
                     NetPolicy policy, std::stop_token stop)
    : files_(files),
      connections_(connections < 1 ? 1 : connections),
      transfers_(thread_transfers()),
      policy_(std::move(policy)),
      stop_(std::move(stop)),
      ids_(files.size()),
      reserved_at_(files.size()) {}

SaveAhead::~SaveAhead() {
  for (auto& id : ids_)
    if (id) transfers_.abandon(*id);
}

void SaveAhead::fetch_ahead() {
  if (stop_.stop_requested()) return;
  for (; looked_ < files_.size(); ++looked_) {
    const FileToSave& f = files_[looked_];
    if (claimed_.count(f.hozon_path)) break;
    if (fetched_by_builtin_route(f) && !exists_at(f.hozon_path)) {
      if (started_ + reserved_ >= connections_) break;
      // A file whose address is resolved in its turn has none to start with
      // before then; its slot is kept for it, so the files after it are
      // fetched as far ahead as they would be if it had started.
      if (f.resolve) {
        reserved_at_[looked_] = true;
        ++reserved_;
      } else {
        try {
          ids_[looked_] =
              transfers_.start(f.url, f.hozon_path, policy_, stop_, body_digest_wanted(f));
        } catch (...) {
          // Tried again when its turn comes, and reported there, in order.
          break;
        }
        ++started_;
      }
    }
    ++claimed_[f.hozon_path];
  }
  transfers_.progress();
}

SaveResult SaveAhead::save(std::size_t k, Gui& gui) {
  if (k != saved_ || k >= files_.size())
    throw std::logic_error("SaveAhead: files saved out of order");
  const FileToSave& f = files_[k];
  if (looked_ == k) {
    // Never passed (it waited for an earlier file with its path, or for a
    // free slot): it is fetched now, if at all.
    ++claimed_[f.hozon_path];
    ++looked_;
  }

  const auto take_started = [&]() -> std::optional<Transfers::Id> {
    auto id = ids_[k];
    if (id) {
      ids_[k].reset();
      --started_;
    }
    return id;
  };
  // Retry lines are logged as a one-at-a-time fetch logs them.
  const Transfers::RetryLog log = [&](const std::string& line) { gui.mes(line, 1); };
  SaveResult result = down_main(f, gui, [&](const FileToSave& file) {
    if (const auto id = take_started()) return transfers_.take(*id, log);
    return transfers_.take(
        transfers_.start(file.url, file.hozon_path, policy_, stop_, body_digest_wanted(file)), log);
  });
  // Started, but the file was found on disk after all: nothing takes it.
  if (const auto id = take_started()) transfers_.abandon(*id);
  if (reserved_at_[k]) {
    reserved_at_[k] = false;
    --reserved_;
  }

  if (--claimed_[f.hozon_path] == 0) claimed_.erase(f.hozon_path);
  ++saved_;
  return result;
}

}  // namespace quillaby
