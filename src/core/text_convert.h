#pragma once
// Conversion between text encodings (iconv), for the settings file that
// Windows editors save as UTF-16 or CP932.
#include <cstddef>
#include <optional>
#include <string>

namespace quillaby {

// Converts `in` from `from` to `to` (iconv's names) into `out`. Returns the
// offset of the first byte of `in` that is not valid text in `from`, or that
// `to` cannot hold; nothing when all of it converted. Throws Error when iconv
// knows either encoding not.
std::optional<std::size_t> convert_text(const std::string& in, const char* from, const char* to,
                                        std::string& out);

}  // namespace quillaby
