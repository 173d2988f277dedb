#include "net/part_file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/md5.h"
#include "core/partial_files.h"
#include "core/work_lane.h"

namespace quillaby {

namespace {

constexpr std::size_t kWriteChunk = 1024 * 1024;

// Pieces' buffers, given back once written and handed out again: a fresh
// megabyte costs a page fault per page on its first fill, a reused one
// none, and the memory it holds is already the process's.
class PieceBuffers {
 public:
  std::vector<char> get() {
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty()) return {};
    std::vector<char> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give_back(std::vector<char> b) {
    if (b.capacity() != kWriteChunk) return;
    b.clear();
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }

 private:
  // Enough for every transfer of a run to have one piece on its way.
  static constexpr std::size_t kKept = 16;
  std::mutex lock_;
  std::vector<std::vector<char>> free_;
};

PieceBuffers& piece_buffers() {
  static PieceBuffers buffers;
  return buffers;
}

}  // namespace

struct PartFile::Sink {
  explicit Sink(std::string temp) : path(std::move(temp)) {}
  ~Sink() { lane.drain(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // One piece, written and digested on the lane. After a failure the
  // pieces that follow are dropped: the body is lost anyway.
  void put(const std::vector<char>& piece) {
    if (failed.load()) return;
    if (md5) md5->update(piece.data(), piece.size());
    try {
      write_all(fd.get(), std::string_view(piece.data(), piece.size()), path);
    } catch (const std::exception& e) {
      failure = e.what();
      failed.store(true);
    }
  }

  // put, then the piece's buffer goes back for the next piece.
  void put_and_give_back(std::vector<char> piece) {
    put(piece);
    piece_buffers().give_back(std::move(piece));
  }

  const std::string path;
  UniqueFd fd;
  std::optional<Md5> md5;
  std::atomic<bool> failed{false};
  std::string failure;  // set before failed, read once the lane is drained
  WorkLane lane;        // destroyed first: its jobs use the members above
};

PartFile::PartFile(std::string final_path, bool with_md5) : final_path_(std::move(final_path)) {
  UniqueFd fd = create_temporary_beside(final_path_, 0666, temp_path_);
  if (!fd) throw FileError(temp_path_ + ": cannot be created: " + std::strerror(errno));
  try {
    sink_ = std::make_unique<Sink>(temp_path_);
    if (with_md5) sink_->md5.emplace();
  } catch (...) {
    sink_.reset();
    fd.reset();
    ::unlink(temp_path_.c_str());
    forget_partial_file(temp_path_);
    throw;
  }
  sink_->fd = std::move(fd);
}

PartFile::PartFile(PartFile&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      sink_(std::move(other.sink_)),
      committed_(std::exchange(other.committed_, true)),
      buf_(std::move(other.buf_)),
      md5_hex_(std::move(other.md5_hex_)),
      head_(std::move(other.head_)),
      size_(other.size_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    release();
    final_path_ = std::move(other.final_path_);
    temp_path_ = std::exchange(other.temp_path_, {});
    sink_ = std::move(other.sink_);
    committed_ = std::exchange(other.committed_, true);
    buf_ = std::move(other.buf_);
    md5_hex_ = std::move(other.md5_hex_);
    head_ = std::move(other.head_);
    size_ = other.size_;
  }
  return *this;
}

PartFile::~PartFile() { release(); }

void PartFile::release() {
  sink_.reset();  // its writes end before the temporary goes
  if (!committed_) ::unlink(temp_path_.c_str());
  if (!temp_path_.empty()) forget_partial_file(temp_path_);
  temp_path_.clear();
  committed_ = true;
}

void PartFile::write(const char* p, std::size_t n) {
  if (sink_->failed.load()) settle();
  if (head_.size() < kHeadBytes) head_.append(p, std::min(n, kHeadBytes - head_.size()));
  size_ += n;
  while (n > 0) {
    if (buf_.capacity() < kWriteChunk) {
      buf_ = piece_buffers().get();
      buf_.reserve(kWriteChunk);
    }
    const std::size_t take = std::min(n, kWriteChunk - buf_.size());
    buf_.insert(buf_.end(), p, p + take);
    p += take;
    n -= take;
    if (buf_.size() == kWriteChunk) write_out();
  }
}

void PartFile::write_out() {
  if (buf_.empty()) return;
  // The piece moves to the lane; the next one gets a buffer of its own.
  sink_->lane.post([sink = sink_.get(), piece = std::move(buf_)]() mutable {
    sink->put_and_give_back(std::move(piece));
  });
  buf_ = {};
}

void PartFile::settle() {
  sink_->lane.drain();
  if (sink_->failed.load()) throw FileError(sink_->failure);
}

void PartFile::flush() {
  write_out();
  std::vector<char>().swap(buf_);
}

void PartFile::commit(const BodyPlacer* place) {
  // With nothing of the body left on its lane, the last piece is written
  // here: handing it over would only make this thread wait for it.
  if (!buf_.empty() && sink_->lane.idle()) {
    sink_->put_and_give_back(std::move(buf_));
    buf_ = {};
  }
  flush();
  settle();
  if (const int err = sink_->fd.close(); err != 0)
    throw FileError(temp_path_ + ": cannot be written: " + std::strerror(err));
  if (sink_->md5) md5_hex_ = sink_->md5->hex();
  sink_->md5.reset();
  if (place != nullptr && *place) {
    (*place)(temp_path_, md5_hex_);
    return;  // release() removes a temporary left behind
  }
  // A body's bytes are not flushed either: a flush of the folder for every
  // photo would cost a disk flush per file (a search of 500 small photos
  // took four times as long). A body lost to a power cut is gone whole, never
  // half there, and the content check finds it for the next run to fetch.
  rename_into_place(temp_path_, final_path_, FolderSync::later);
  committed_ = true;
  forget_partial_file(temp_path_);
}

}  // namespace quillaby
