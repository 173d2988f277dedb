#pragma once
// MD5 over bytes fed piece by piece (OpenSSL EVP), as 32 lower-case
// hexadecimal digits: over a body as it streams to disk, and over a file read
// back (md5_of_file, the one reader of a file for its digest).
#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace quillaby {

class Md5 {
 public:
  // Throws Error when the digest cannot be started.
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// MD5 of the file's bytes as they are on disk. Throws FileError, naming the
// path, when the file cannot be opened or read.
std::string md5_of_file(const std::string& path);

// How many files md5_of_file has been asked to read in this process: a file
// should be read for its digest once, however many steps want it, and tests
// hold the count to that.
long long files_digested();

}  // namespace quillaby
