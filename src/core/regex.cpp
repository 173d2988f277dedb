/*
 * Compiles a pattern once and runs it over subjects, with fresh match data for each search, so the
 * const methods change nothing in the object. No match is an ordinary result; other negative PCRE2
 * codes become ParseError.
 */
#include "core/regex.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/errors.h"

namespace quillaby {

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

}  // namespace

void Regex::Free::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

Regex::Regex(const std::string& pattern, bool unicode_classes) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (unicode_classes ? PCRE2_UCP : 0u);
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                            &error, &offset, nullptr));
  if (!code_) throw ParseError("pattern does not compile: " + pattern);
}

bool Regex::search(const std::string& subject) const {
  MatchData match(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  if (!match) throw std::bad_alloc();
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, match.get(), nullptr);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw ParseError("pattern matching failed (PCRE2 error " + std::to_string(rc) + ")");
}

std::optional<std::string> Regex::last_capture(const std::string& subject) const {
  MatchData match(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  if (!match) throw std::bad_alloc();
  std::optional<std::string> last;
  PCRE2_SIZE start = 0;
  // The end itself is a valid start, since a pattern can match empty there. For "a(\d)" on "a1
  // a2", the first match ends at 2 and captures "1", the next starts from 2 and leaves "2".
  while (start <= subject.size()) {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), start, 0, match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0)
      throw ParseError("pattern matching failed (PCRE2 error " + std::to_string(rc) + ")");
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    // rc is one more than the highest group set, so group 1 may still be unset: "(a)|(b)" on "b"
    // gives 3. An earlier capture then stays.
    if (rc >= 2 && ov[2] != PCRE2_UNSET) last = subject.substr(ov[2], ov[3] - ov[2]);
    // Continue after this match; an empty match moves on by one byte.
    start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
  }
  return last;
}

}  // namespace quillaby
