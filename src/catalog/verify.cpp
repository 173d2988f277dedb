#include "catalog/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <vector>

#include "catalog/catalog.h"
#include "core/md5.h"

namespace quillaby {

namespace {

// A file's MD5, or nothing when it cannot be opened or read.
std::optional<std::string> file_md5(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Md5 md5;
  std::vector<unsigned char> buf(1 << 17);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    md5.update(buf.data(), static_cast<std::size_t>(n));
  }
  return md5.hex();
}

}  // namespace

VerifyCounts verify_catalog(const std::string& catalog_path, const std::string& download_folder,
                            std::ostream& out,
                            const std::function<void(long long done, long long total)>& progress) {
  Catalog catalog(catalog_path);
  std::vector<CatalogFile> files;
  catalog.each_file([&](const CatalogFile& f) { files.push_back(f); });

  VerifyCounts counts;
  const long long total = static_cast<long long>(files.size());
  // Missing: true; changed: false.
  std::vector<std::pair<const CatalogFile*, std::optional<bool>>> marks;
  for (const CatalogFile& f : files) {
    const std::string path = download_folder + f.path;
    std::optional<bool> damage;
    if (::access(path.c_str(), F_OK) != 0) {
      damage = true;
      ++counts.missing;
      out << "missing: " << path << "\n";
    } else if (file_md5(path) != f.md5) {
      damage = false;
      ++counts.changed;
      out << "changed: " << path << "\n";
    }
    if (damage) marks.emplace_back(&f, damage);
    ++counts.checked;
    if (progress) progress(counts.checked, total);
  }
  out.flush();
  // Only what changes is written: a check that finds everything whole, as
  // it did before, leaves the catalogue untouched.
  catalog.transaction([&] {
    catalog.clear_marks();
    for (const auto& [f, damage] : marks)
      if (damage) catalog.mark(f->path, damage);
  });
  return counts;
}

}  // namespace quillaby
