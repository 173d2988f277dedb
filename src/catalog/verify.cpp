#include "catalog/verify.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "core/errors.h"
#include "core/md5.h"

namespace quillaby {

namespace {

// More readers than this only crowd the disk.
constexpr unsigned kMostThreads = 4;

// A file's MD5, or nothing when it cannot be opened or read.
std::optional<std::string> file_md5(const std::string& path) {
  try {
    return md5_of_file(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

}  // namespace

VerifyCounts verify_catalog(const std::string& catalog_path, const std::string& download_folder,
                            std::ostream& out,
                            const std::function<void(long long done, long long total)>& progress) {
  Catalog catalog(catalog_path);
  std::vector<CatalogFile> files;
  catalog.each_file([&](const CatalogFile& f) { files.push_back(f); });

  // Files are read on a few threads at once (a disk with a queue, and the
  // digests, go faster so), and reported here in catalogue order.
  enum class State : unsigned char { whole, missing, changed };
  struct Slot {
    std::optional<State> state;
  };
  std::vector<Slot> slots(files.size());
  std::mutex lock;
  std::condition_variable ready;
  std::size_t next = 0;
  const auto work = [&] {
    for (;;) {
      std::size_t k = 0;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (next >= files.size()) return;
        k = next++;
      }
      const std::string path = disk_path_of(download_folder, files[k].path);
      State state = State::whole;
      try {
        if (::access(path.c_str(), F_OK) != 0) {
          state = State::missing;
        } else if (file_md5(path) != files[k].md5) {
          state = State::changed;
        }
      } catch (...) {
        // A digest that cannot be made: the file cannot be vouched for.
        state = State::changed;
      }
      std::lock_guard<std::mutex> hold(lock);
      slots[k].state = state;
      ready.notify_all();
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

  VerifyCounts counts;
  const long long total = static_cast<long long>(files.size());
  // Missing: true; changed: false.
  std::vector<std::pair<const CatalogFile*, bool>> marks;
  for (std::size_t k = 0; k < files.size(); ++k) {
    State state;
    {
      std::unique_lock<std::mutex> hold(lock);
      ready.wait(hold, [&] { return slots[k].state.has_value(); });
      state = *slots[k].state;
    }
    const std::string path = disk_path_of(download_folder, files[k].path);
    if (state == State::missing) {
      ++counts.missing;
      counts.damaged.insert(files[k].path);
      out << "missing: " << path << "\n";
      marks.emplace_back(&files[k], true);
    } else if (state == State::changed) {
      ++counts.changed;
      counts.damaged.insert(files[k].path);
      out << "changed: " << path << "\n";
      marks.emplace_back(&files[k], false);
    }
    ++counts.checked;
    if (progress) progress(counts.checked, total);
  }
  out.flush();
  // Only what changes is written: a check that finds everything whole, as
  // it did before, leaves the catalogue untouched.
  catalog.transaction([&] {
    catalog.clear_marks();
    for (const auto& [f, missing] : marks) catalog.mark(f->path, missing);
  });
  return counts;
}

}  // namespace quillaby
