#pragma once
// A body on its way to disk: written beside its final path and put in place
// only by commit(). Destroyed uncommitted, it removes itself, so a failed or
// abandoned transfer never leaves a partial file where a saved one belongs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillaby {

// Puts a whole body into place instead of the plain rename: called once the
// body is written and closed, with the temporary's path and the body's MD5
// (32 lower-case hexadecimal digits, computed as the body streamed). It may
// rename the temporary to the final path, or leave it, in which case it is
// removed. What it throws reaches the caller of commit().
using BodyPlacer = std::function<void(const std::string& temp_path, const std::string& md5)>;

class PartFile {
 public:
  // Creates the temporary in the folder of final_path. Its name is short and
  // fixed in form, so any final name that fits the file system's limit also
  // has a temporary that fits; the same folder keeps the rename atomic.
  // With with_md5, the body's MD5 is computed as it is written. Throws
  // FileError.
  explicit PartFile(std::string final_path, bool with_md5 = false);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Appends to the body; written out in 1 MiB pieces, each piece (and its
  // share of the digest) on a background thread while the caller goes on.
  // Throws FileError, for this piece or an earlier one.
  void write(const char* p, std::size_t n);
  // Hands what is buffered to be written out, and gives the buffer back,
  // for a body that waits complete until its turn. Throws FileError.
  void flush();
  // Puts the whole body in place at the final path: by `place` when given
  // (the body's MD5 is then handed over, "" unless with_md5), else by a
  // rename. Throws FileError, or what `place` throws.
  void commit(const BodyPlacer* place = nullptr);

  const std::string& final_path() const { return final_path_; }
  // Where commit() puts the body instead (a name in the same folder, so the
  // rename stays atomic): for a body whose name its content decides.
  void set_final_path(std::string path) { final_path_ = std::move(path); }
  // The body's first kHeadBytes bytes (all of it when shorter), and its
  // length: enough to tell what it is before it is put in place.
  static constexpr std::size_t kHeadBytes = 512;
  const std::string& head() const { return head_; }
  std::uint64_t size() const { return size_; }
  // The body's MD5 once commit() has been called ("" unless with_md5).
  const std::string& md5() const { return md5_hex_; }

 private:
  // The open temporary, its digest so far and the first write failure,
  // owned by the background writes until they are drained.
  struct Sink;

  void write_out();
  // Waits for the background writes, then throws their failure.
  void settle();
  void release();

  std::string final_path_;
  std::string temp_path_;
  std::unique_ptr<Sink> sink_;
  bool committed_ = false;
  std::vector<char> buf_;
  std::string md5_hex_;
  std::string head_;
  std::uint64_t size_ = 0;
};

}  // namespace quillaby
