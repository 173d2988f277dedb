#pragma once
// A compiled PCRE2 pattern (UTF; optionally with Unicode character classes)
// and the searches the program needs. Invalid UTF-8 in a subject never
// matches across the invalid bytes and is not an error.
#include <memory>
#include <optional>
#include <string>

struct pcre2_real_code_8;

namespace quillaby {

class Regex {
 public:
  // Throws ParseError when the pattern does not compile.
  explicit Regex(const std::string& pattern, bool unicode_classes = false);

  bool search(const std::string& subject) const;
  // The first capture group of the last match in the subject, if any.
  std::optional<std::string> last_capture(const std::string& subject) const;

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const;
  };
  std::unique_ptr<pcre2_real_code_8, Free> code_;
};

}  // namespace quillaby
