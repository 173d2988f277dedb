/*
 * Converts text between encodings by feeding the input through iconv in chunks of up to 4096
 * output bytes and stopping at the first byte that will not convert.
 */
#include "core/text_convert.h"

#include <iconv.h>

#include <cerrno>

#include "core/errors.h"

namespace quillaby {

namespace {

// One owner per iconv conversion descriptor.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
    // Throwing here means the destructor never runs, so iconv_close() is not handed the invalid
    // descriptor.
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw Error(std::string("iconv cannot convert ") + from + " to " + to);
  }
  ~Iconv() { ::iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::optional<std::size_t> convert_text(const std::string& in, const char* from, const char* to,
                                        std::string& out) {
  Iconv cd(to, from);
  out.clear();
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::string buf(4096, '\0');
  for (;;) {
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    const std::size_t r =
        ::iconv(cd.get(), src_left > 0 ? &src : nullptr, &src_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (r != static_cast<std::size_t>(-1)) {
      if (src_left == 0) break;
      continue;
    }
    // The buffer filled up: its bytes are already in `out` and iconv has advanced `src`, so the
    // next pass resumes there. Any other error ends the conversion: "ab" plus a stray 0xFF read as
    // UTF-8 leaves src_left at 1 and returns 2, with "ab" in `out`.
    if (errno == E2BIG) continue;
    return in.size() - src_left;  // EILSEQ, or EINVAL: cut off inside a character
  }
  return std::nullopt;
}

}  // namespace quillaby
