// exif_write.exe: stores a photo's title, tags, description and owner name in
// a JPEG file's metadata, in the fields common viewers read.
//
//   exif_write.exe PATH TITLE TAGS DESCRIPTION OWNER [TAKEN LATITUDE LONGITUDE]
//   exif_write.exe PATH < TEXTS
//
// Five positional arguments or eight, or the path alone with the other
// texts (four or seven) on standard input, each ended by a NUL byte (for a
// text longer than the system passes as one argument). No argument is ever
// read as an option, since the texts come from the photo service and a
// title may well begin with "-".
// TAGS holds the tags separated by ";". An empty text leaves its fields as
// they are. TAKEN ("YYYY-MM-DD HH:MM:SS") becomes DateTimeOriginal and
// LATITUDE and LONGITUDE (decimal degrees) the GPS position, each only where
// the file holds none: what the camera wrote is never overwritten. Only metadata segments are
// rewritten; the image data stays byte for byte. A file that is not a JPEG, or that is damaged, is
// not touched: the tool says why on standard error and exits non-zero.
//
// The new file is written beside the original under a temporary name, flushed
// to disk and renamed over the original only when it is whole, so a full disk
// or a file-size limit leaves the original as it was (and no temporary).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;  // not a JPEG, or damaged
constexpr int kExitFailed = 1;   // anything else (reading, writing)

struct Fields {
  std::string title;
  std::vector<std::string> keywords;
  std::string description;
  std::string owner;
  std::string taken;  // "YYYY-MM-DD HH:MM:SS", or "" for none
  std::string latitude, longitude;
};

class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::string> split_tags(const std::string& tags) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start <= tags.size()) {
    auto end = tags.find(';', start);
    if (end == std::string::npos) end = tags.size();
    if (end > start) out.push_back(tags.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Decodes UTF-8 one code point at a time; a malformed sequence becomes
// U+FFFD so that a stray byte never takes its neighbours with it.
std::vector<char32_t> utf8_code_points(const std::string& text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
      len = 1, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    int k = 1;
    for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += k;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The Windows XP* tags hold UTF-16LE text ending in a NUL character, stored
// as type BYTE.
std::vector<Exiv2::byte> xp_bytes(const std::string& text) {
  std::vector<Exiv2::byte> out;
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<Exiv2::byte>(u & 0xFF));
    out.push_back(static_cast<Exiv2::byte>((u >> 8) & 0xFF));
  };
  for (char32_t cp : utf8_code_points(text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  unit(0);
  return out;
}

void set_xp(Exiv2::ExifData& exif, const char* key, const std::string& text) {
  const auto bytes = xp_bytes(text);
  Exiv2::DataValue value(Exiv2::unsignedByte);
  value.read(bytes.data(), static_cast<long>(bytes.size()));
  exif[key].setValue(&value);
}

void set_lang_alt(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  // Built directly rather than read from text, so a title that happens to
  // begin with 'lang="..."' is stored as it is.
  Exiv2::LangAltValue value;
  value.value_["x-default"] = text;
  xmp[key].setValue(&value);
}

void set_array(Exiv2::XmpData& xmp, const char* key, Exiv2::TypeId type,
               const std::vector<std::string>& items) {
  Exiv2::XmpArrayValue value(type);
  for (const auto& item : items) value.read(item);
  xmp[key].setValue(&value);
}

void erase_all(Exiv2::IptcData& iptc, const Exiv2::IptcKey& key) {
  for (auto it = iptc.findKey(key); it != iptc.end(); it = iptc.findKey(key)) iptc.erase(it);
}

void set_iptc(Exiv2::IptcData& iptc, const char* name, const std::vector<std::string>& texts) {
  const Exiv2::IptcKey key(name);
  erase_all(iptc, key);
  for (const auto& text : texts) {
    Exiv2::StringValue value(text);
    if (iptc.add(key, &value) != 0) throw std::runtime_error(std::string("cannot add ") + name);
  }
}

// "YYYY-MM-DD HH:MM:SS" in EXIF's form, "YYYY:MM:DD HH:MM:SS"; "" for any
// other text.
std::string exif_date(const std::string& taken) {
  if (taken.size() != 19) return "";
  std::string out = taken;
  for (std::size_t k = 0; k < 19; ++k) {
    const char c = taken[k];
    if (k == 4 || k == 7) {
      if (c != '-') return "";
      out[k] = ':';
    } else if (k == 10 ? c != ' ' : k == 13 || k == 16 ? c != ':' : (c < '0' || c > '9')) {
      return "";
    }
  }
  return out;
}

// Decimal degrees, whole and within `limit`; nothing for any other text.
bool read_degrees(const std::string& text, double limit, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && out >= -limit && out <= limit;
}

// Degrees, minutes and seconds as EXIF's three rationals, in whole
// hundredths of a second so that rounding never makes 60 seconds.
std::string exif_degrees(double degrees) {
  const long long hundredths = std::llround(std::fabs(degrees) * 360000.0);
  const long long d = hundredths / 360000;
  const long long m = hundredths % 360000 / 6000;
  const long long sec = hundredths % 6000;
  return std::to_string(d) + "/1 " + std::to_string(m) + "/1 " + std::to_string(sec) + "/100";
}

// The date taken and the place, where the file has none of its own.
void add_camera_fields(Exiv2::ExifData& exif, const Fields& f) {
  const std::string date = exif_date(f.taken);
  if (!date.empty() && exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal")) == exif.end())
    exif["Exif.Photo.DateTimeOriginal"] = date;
  double lat = 0, lon = 0;
  if (!read_degrees(f.latitude, 90, lat) || !read_degrees(f.longitude, 180, lon)) return;
  // The service's 0, 0 is a photo without a place.
  if (lat == 0 && lon == 0) return;
  if (exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")) != exif.end() ||
      exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude")) != exif.end())
    return;
  Exiv2::DataValue version(Exiv2::unsignedByte);
  version.read("2 3 0 0");
  exif["Exif.GPSInfo.GPSVersionID"].setValue(&version);
  exif["Exif.GPSInfo.GPSLatitudeRef"] = lat < 0 ? "S" : "N";
  Exiv2::URationalValue lat_value;
  lat_value.read(exif_degrees(lat));
  exif["Exif.GPSInfo.GPSLatitude"].setValue(&lat_value);
  exif["Exif.GPSInfo.GPSLongitudeRef"] = lon < 0 ? "W" : "E";
  Exiv2::URationalValue lon_value;
  lon_value.read(exif_degrees(lon));
  exif["Exif.GPSInfo.GPSLongitude"].setValue(&lon_value);
}

void apply(Exiv2::Image& image, const Fields& f) {
  Exiv2::ExifData& exif = image.exifData();
  Exiv2::IptcData& iptc = image.iptcData();
  Exiv2::XmpData& xmp = image.xmpData();
  bool iptc_text = false;

  if (!f.title.empty()) {
    set_lang_alt(xmp, "Xmp.dc.title", f.title);
    set_xp(exif, "Exif.Image.XPTitle", f.title);
  }
  if (!f.description.empty()) {
    exif["Exif.Image.ImageDescription"].setValue(f.description);
    set_lang_alt(xmp, "Xmp.dc.description", f.description);
    set_iptc(iptc, "Iptc.Application2.Caption", {f.description});
    iptc_text = true;
  }
  if (!f.keywords.empty()) {
    set_array(xmp, "Xmp.dc.subject", Exiv2::xmpBag, f.keywords);
    set_iptc(iptc, "Iptc.Application2.Keywords", f.keywords);
    std::string joined;
    for (const auto& k : f.keywords) joined += (joined.empty() ? "" : ";") + k;
    set_xp(exif, "Exif.Image.XPKeywords", joined);
    iptc_text = true;
  }
  if (!f.owner.empty()) {
    exif["Exif.Image.Artist"].setValue(f.owner);
    set_array(xmp, "Xmp.dc.creator", Exiv2::xmpSeq, {f.owner});
    set_iptc(iptc, "Iptc.Application2.Byline", {f.owner});
    iptc_text = true;
  }
  // IPTC text is Latin-1 to a reader unless the envelope says UTF-8
  // (ISO 2022 escape "ESC % G").
  if (iptc_text) set_iptc(iptc, "Iptc.Envelope.CharacterSet", {"\x1b%G"});
  add_camera_fields(exif, f);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refused(path + ": cannot be opened");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exiv2 reads a JPEG only as far as its first scan, so a file cut off inside
// the image data would pass; a whole JPEG has its scan closed by an EOI marker.
void check_jpeg_structure(const std::string& path, const std::string& data) {
  if (data.size() < 4 || static_cast<unsigned char>(data[0]) != 0xFF ||
      static_cast<unsigned char>(data[1]) != 0xD8)
    throw Refused(path + ": not a JPEG file");
  // Walk the marker segments up to the first scan.
  size_t pos = 2;
  for (;;) {
    if (pos + 4 > data.size()) throw Refused(path + ": damaged JPEG (ends before the image data)");
    if (static_cast<unsigned char>(data[pos]) != 0xFF)
      throw Refused(path + ": damaged JPEG (bad marker)");
    const unsigned char marker = static_cast<unsigned char>(data[pos + 1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD9 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
      throw Refused(path + ": damaged JPEG (unexpected marker)");
    const size_t len = (static_cast<unsigned char>(data[pos + 2]) << 8) |
                       static_cast<unsigned char>(data[pos + 3]);
    if (len < 2 || pos + 2 + len > data.size())
      throw Refused(path + ": damaged JPEG (segment runs past the end)");
    pos += 2 + len;
    if (marker == 0xDA) break;  // start of scan
  }
  // Entropy-coded data never holds 0xFF followed by 0xD9 except as EOI.
  if (data.find("\xFF\xD9", pos) == std::string::npos)
    throw Refused(path + ": damaged JPEG (image data cut off)");
}

std::string errno_text() { return std::strerror(errno); }

// The folder part of a path, with its final "/" ("" for a bare name).
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// A file beside the original that becomes the original only through
// commit(); destroyed before that, it removes itself. Its name has the form
// the program's own temporaries have, so a run that finds one left by a
// killed tool removes it like any other.
class Replacement {
 public:
  explicit Replacement(const std::string& path) : path_(path) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) throw std::runtime_error("cannot stat: " + errno_text());
    for (unsigned n = 0; n < 100 && fd_ < 0; ++n) {
      temp_ = folder_of(path_) + ".quillaby-" + std::to_string(::getpid()) + "-" +
              std::to_string(n) + ".part";
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) throw std::runtime_error(temp_ + ": cannot be created: " + errno_text());
    // The new file keeps the original's permissions (and owner, where allowed).
    if (::fchmod(fd_, st.st_mode & 07777) != 0)
      throw std::runtime_error(temp_ + ": cannot set its mode: " + errno_text());
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Only root may give a file away; the owner of the original is most
      // likely the caller anyway.
    }
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }

  void write(const Exiv2::byte* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(temp_ + ": cannot be written: " + errno_text());
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  void commit() {
    if (::fsync(fd_) != 0) throw std::runtime_error(temp_ + ": cannot be flushed: " + errno_text());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw std::runtime_error(temp_ + ": cannot be written: " + errno_text());
    if (::rename(temp_.c_str(), path_.c_str()) != 0)
      throw std::runtime_error(temp_ + ": cannot replace the original: " + errno_text());
    committed_ = true;
  }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// The real file behind a symbolic link, so the link stays a link.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) throw Refused(path + ": cannot be opened (" + errno_text() + ")");
  return real.get();
}

// A text cut to at most `max` bytes, between two UTF-8 characters.
std::string cut_utf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The fields with every text cut to `max` bytes.
Fields cut_fields(const Fields& f, size_t max) {
  Fields out{cut_utf8(f.title, max),
             {},
             cut_utf8(f.description, max),
             cut_utf8(f.owner, max),
             f.taken,
             f.latitude,
             f.longitude};
  size_t left = max;
  for (const auto& k : f.keywords) {
    if (k.size() > left) break;
    out.keywords.push_back(k);
    left -= k.size();
  }
  return out;
}

size_t longest_text(const Fields& f) {
  size_t keywords = 0;
  for (const auto& k : f.keywords) keywords += k.size();
  return std::max({f.title.size(), f.description.size(), f.owner.size(), keywords});
}

int run(const std::string& path, const Fields& fields) {
  const std::string target = resolved(path);
  const std::string data = read_all(target);
  check_jpeg_structure(path, data);
  // Read and rewritten in memory; the file itself is only ever replaced whole.
  // A JPEG metadata segment holds at most 64 KiB: texts that do not fit are
  // cut, by halves, until they do, rather than leaving the file without any.
  Fields cut = fields;
  for (int attempt = 0;; ++attempt) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(data.data()),
                                           static_cast<long>(data.size()));
    if (!image.get() || image->imageType() != Exiv2::ImageType::jpeg)
      throw Refused(path + ": not a JPEG file");
    try {
      image->readMetadata();
    } catch (const Exiv2::AnyError& e) {
      throw Refused(path + ": damaged JPEG (" + e.what() + ")");
    }
    apply(*image, cut);
    try {
      image->writeMetadata();
    } catch (const Exiv2::AnyError&) {
      constexpr size_t kShortest = 256;
      const size_t longest = longest_text(cut);
      if (attempt >= 16 || longest <= kShortest) throw;
      cut = cut_fields(fields, std::max(kShortest, longest / 2));
      continue;
    }

    Exiv2::BasicIo& io = image->io();
    const long size = io.size();
    if (io.seek(0, Exiv2::BasicIo::beg) != 0) throw std::runtime_error("cannot read the new file");
    const Exiv2::DataBuf bytes = io.read(size);
    if (bytes.size_ != size) throw std::runtime_error("cannot read the new file");

    Replacement out(target);
    out.write(bytes.pData_, static_cast<size_t>(bytes.size_));
    out.commit();
    return 0;
  }
}

}  // namespace

// The texts from standard input, each ended by a NUL: four, or seven with
// the date taken and the place; nothing for another number of them.
std::optional<std::vector<std::string>> texts_from_stdin() {
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  std::vector<std::string> texts;
  std::string::size_type start = 0;
  for (auto end = input.find('\0'); end != std::string::npos && texts.size() < 8;
       end = input.find('\0', start)) {
    texts.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if ((texts.size() != 4 && texts.size() != 7) || start != input.size()) return std::nullopt;
  return texts;
}

int main(int argc, char** argv) {
  std::optional<std::vector<std::string>> texts;
  if (argc == 6 || argc == 9) {
    texts = std::vector<std::string>(argv + 2, argv + argc);
  } else if (argc == 2) {
    texts = texts_from_stdin();
  }
  if (!texts) {
    std::fprintf(stderr,
                 "usage: exif_write.exe PATH TITLE TAGS DESCRIPTION OWNER [TAKEN LATITUDE "
                 "LONGITUDE]\n"
                 "       exif_write.exe PATH < TEXTS\n"
                 "  Writes the texts into the JPEG file at PATH; TAGS are separated by \";\".\n"
                 "  Five arguments or eight, or the other texts on standard input, each ended\n"
                 "  by a NUL byte; an empty text leaves its fields unchanged, and the date\n"
                 "  taken and the place are written only where the file has none.\n");
    return kExitUsage;
  }
  const std::string path = argv[1];
  const std::vector<std::string>& t = *texts;
  Fields fields{t[0], split_tags(t[1]), t[2], t[3], "", "", ""};
  if (t.size() == 7) {
    fields.taken = t[4];
    fields.latitude = t[5];
    fields.longitude = t[6];
  }

  // Past a file-size limit a write fails (EFBIG) instead of ending the tool
  // before it could remove its temporary.
  ::signal(SIGXFSZ, SIG_IGN);
  // Exiv2's own warnings would mix into our one-line messages.
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  int status = kExitFailed;
  try {
    Exiv2::XmpParser::initialize();
    status = run(path, fields);
  } catch (const Refused& e) {
    std::fprintf(stderr, "exif_write.exe: %s; left unchanged\n", e.what());
    status = kExitRefused;
  } catch (const Exiv2::AnyError& e) {
    std::fprintf(stderr, "exif_write.exe: %s: %s\n", path.c_str(), e.what());
    status = kExitFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exif_write.exe: %s: %s\n", path.c_str(), e.what());
    status = kExitFailed;
  } catch (...) {
    std::fprintf(stderr, "exif_write.exe: %s: unexpected failure\n", path.c_str());
    status = kExitFailed;
  }
  Exiv2::XmpParser::terminate();
  return status;
}
