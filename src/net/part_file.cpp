#include "net/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "core/partial_files.h"
#include "core/temp_files.h"

namespace quillaby {

namespace {

constexpr std::size_t kWriteChunk = 1024 * 1024;

}  // namespace

PartFile::PartFile(std::string final_path, bool with_md5) : final_path_(std::move(final_path)) {
  if (with_md5) md5_.emplace();
  static std::atomic<unsigned long> serial{0};
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_path_ = temp_path_beside(final_path_, serial.fetch_add(1));
    add_partial_file(temp_path_);
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    const int err = errno;
    forget_partial_file(temp_path_);
    errno = err;
    if (err != EEXIST) break;
  }
  if (fd_ < 0) throw FileError(temp_path_ + ": cannot be created: " + std::strerror(errno));
}

PartFile::PartFile(PartFile&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)),
      buf_(std::move(other.buf_)),
      md5_(std::move(other.md5_)),
      md5_hex_(std::move(other.md5_hex_)),
      head_(std::move(other.head_)),
      size_(other.size_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    release();
    final_path_ = std::move(other.final_path_);
    temp_path_ = std::exchange(other.temp_path_, {});
    fd_ = std::exchange(other.fd_, -1);
    committed_ = std::exchange(other.committed_, true);
    buf_ = std::move(other.buf_);
    md5_ = std::move(other.md5_);
    md5_hex_ = std::move(other.md5_hex_);
    head_ = std::move(other.head_);
    size_ = other.size_;
  }
  return *this;
}

PartFile::~PartFile() { release(); }

void PartFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_) ::unlink(temp_path_.c_str());
  if (!temp_path_.empty()) forget_partial_file(temp_path_);
  temp_path_.clear();
  committed_ = true;
}

void PartFile::write(const char* p, std::size_t n) {
  if (md5_) md5_->update(p, n);
  if (head_.size() < kHeadBytes) head_.append(p, std::min(n, kHeadBytes - head_.size()));
  size_ += n;
  if (buf_.capacity() < kWriteChunk) buf_.reserve(kWriteChunk);
  while (n > 0) {
    const std::size_t take = std::min(n, kWriteChunk - buf_.size());
    buf_.insert(buf_.end(), p, p + take);
    p += take;
    n -= take;
    if (buf_.size() == kWriteChunk) write_out();
  }
}

void PartFile::write_out() {
  const char* p = buf_.data();
  std::size_t left = buf_.size();
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw FileError(temp_path_ + ": cannot be written: " + std::strerror(errno));
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  buf_.clear();
}

void PartFile::flush() {
  write_out();
  std::vector<char>().swap(buf_);
}

void PartFile::commit(const BodyPlacer* place) {
  flush();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0)
    throw FileError(temp_path_ + ": cannot be written: " + std::strerror(errno));
  if (md5_) md5_hex_ = md5_->hex();
  md5_.reset();
  if (place != nullptr && *place) {
    (*place)(temp_path_, md5_hex_);
    return;  // release() removes a temporary left behind
  }
  if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0)
    throw FileError(final_path_ + ": cannot be put in place: " + std::strerror(errno));
  committed_ = true;
  forget_partial_file(temp_path_);
}

}  // namespace quillaby
