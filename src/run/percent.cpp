/*
 * Converts between raw bytes and their percent-encoded form. Encoding works byte by byte and needs
 * no valid UTF-8, while decoding can produce any bytes and therefore passes its result through
 * utf8_sanitize().
 */
#include "run/percent.h"

namespace quillaby {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(const std::string& text) {
  static const char* const digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type matters: as negative values, bytes from 0x80 up would index in front of
  // `digits`. 0xE3 becomes "%E3".
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::string utf8_sanitize(const std::string& s) {
  // Decodes like a strict UTF-8 decoder that replaces each maximal invalid
  // subpart (a lead byte and the continuation bytes that could still have
  // completed it) by one U+FFFD.
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (ED) and
      // values above U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      if (!ok) break;
    }
    if (k == len) {
      out.append(s, i, len);
    } else {
      out += replacement;
    }
    // k counts the accepted bytes, the lead included, so the loop always advances and the byte
    // that broke a sequence is read afresh: E3 81 41 gives one U+FFFD, then "A".
    i += k;
  }
  return out;
}

std::string percent_decode_plus(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skipping both digits means decoded bytes are not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Done only at the end, since one character may be spread over several escapes.
  return utf8_sanitize(bytes);
}

}  // namespace quillaby
