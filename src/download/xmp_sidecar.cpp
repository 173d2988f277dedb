#include "download/xmp_sidecar.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <string_view>

#include "core/errors.h"
#include "core/gui.h"
#include "download/sidecar_common.h"

namespace quillaby {

using namespace sidecar;

namespace {

using nlohmann::json;

// The start of every XMP sidecar we write; a photo the answer tells
// nothing of has nothing after it.
constexpr std::string_view kXmpDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

bool is_our_xmp(std::string_view text) {
  return text.starts_with(kXmpDeclaration) &&
         (text.size() == kXmpDeclaration.size() ||
          text.substr(kXmpDeclaration.size()).starts_with("<x:xmpmeta "));
}

// The date taken as XMP dates read it, cut to what its granularity knows:
// 4 the month, 6 the year, 8 about the year.
std::string xmp_date(const std::string& iso, std::optional<long long> granularity) {
  if (granularity == 4) return iso.substr(0, 7);
  if (granularity == 6 || granularity == 8) return iso.substr(0, 4);
  return iso;
}

// `text` with every character XML may not hold, every noncharacter and every
// byte that is not UTF-8 written as U+FFFD: one such title would otherwise
// make the whole file unreadable to an XML parser.
std::string xml_text(const std::string& text) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    const int len = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
    static constexpr char32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    int k = 1;
    for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    const bool whole = len > 0 && k == len && cp >= kLowest[len] && cp <= 0x10FFFF;
    const bool allowed = whole && (cp >= 0x20 || cp == 0x09 || cp == 0x0A || cp == 0x0D) &&
                         !(cp >= 0xD800 && cp <= 0xDFFF) && !(cp >= 0xFDD0 && cp <= 0xFDEF) &&
                         (cp & 0xFFFE) != 0xFFFE;
    if (allowed) {
      out.append(text, i, static_cast<std::size_t>(len));
    } else {
      out += kReplacement;
    }
    i += whole ? static_cast<std::size_t>(len) : static_cast<std::size_t>(std::max(k, 1));
  }
  return out;
}

void add_text(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  // Set directly rather than read(), which would take a leading "type=" as
  // an attribute.
  Exiv2::XmpTextValue v;
  v.value_ = xml_text(text);
  xmp.add(Exiv2::XmpKey(key), &v);
}

void add_lang_alt(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  Exiv2::LangAltValue v;
  v.value_["x-default"] = xml_text(text);
  xmp.add(Exiv2::XmpKey(key), &v);
}

void add_array(Exiv2::XmpData& xmp, const char* key, Exiv2::TypeId type,
               const std::vector<std::string>& items) {
  Exiv2::XmpArrayValue v(type);
  for (const std::string& item : items) v.read(xml_text(item));
  xmp.add(Exiv2::XmpKey(key), &v);
}

// Quillaby's own XMP namespace, for what no common schema has a field for
// (who may see the photo, its safety level). The README documents it.
const char* const kXmpNamespace = "https://quillaby.org/ns/xmp/1.0/";
const char* const kXmpPrefix = "quillaby";
// The root of the album tags: photo libraries show "Albums" with the
// photo's albums beneath it.
const std::string kAlbumsTag = "Albums";

// The toolkit's own set-up is not safe to race; done once.
void start_xmp_toolkit() {
  static std::once_flag toolkit;
  std::call_once(toolkit, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::XmpProperties::registerNs(kXmpNamespace, kXmpPrefix);
    // The toolkit keeps a registered namespace's names in copies its
    // registry never frees: they go before the registry itself, at the end.
    std::atexit([] { Exiv2::XmpProperties::unregisterNs(); });
  });
}

// The album titles an earlier XMP sidecar names under kAlbumsTag; nothing
// when it cannot be read.
std::vector<AlbumRef> albums_of_xmp(const std::optional<std::string>& text) {
  std::vector<AlbumRef> out;
  if (!text) return out;
  try {
    Exiv2::XmpData xmp;
    if (Exiv2::XmpParser::decode(xmp, *text) != 0) return out;
    const auto subjects = xmp.findKey(Exiv2::XmpKey("Xmp.lr.hierarchicalSubject"));
    if (subjects == xmp.end()) return out;
    const std::string head = kAlbumsTag + "|";
    for (long k = 0; k < subjects->count(); ++k) {
      const std::string tag = subjects->toString(k);
      if (tag.rfind(head, 0) == 0) out.push_back({"", tag.substr(head.size())});
    }
  } catch (const Exiv2::AnyError&) {
    out.clear();
  }
  return out;
}

// The albums the XMP sidecars name: the JSON sidecar's list where there is
// one (it knows the albums by id), else what the first file's XMP sidecar
// named, with this walk's albums added. A walk that does not know of an
// album (the photostream's) thus keeps what an album's walk wrote.
std::vector<AlbumRef> sidecar_albums(const json& photo, const std::vector<const SavedFile*>& kept,
                                     const SidecarContext& context) {
  start_xmp_toolkit();
  const std::string folder = folder_part(kept.front()->path());
  const auto json_text = read_whole(folder + photo_id(photo) + ".json");
  std::vector<AlbumRef> known = json_text
                                    ? albums_of_sidecar(earlier_sidecar(json_text))
                                    : albums_of_xmp(read_whole(kept.front()->path() + ".xmp"));
  return merged_albums(std::move(known), context.albums);
}

}  // namespace

std::string xmp_gps_coordinate(double degrees, const char* hemispheres) {
  const char hemisphere = degrees < 0 ? hemispheres[1] : hemispheres[0];
  // Whole millionths of a minute, so rounding never gives 60 minutes.
  const long long millionths = std::llround(std::fabs(degrees) * 60e6);
  const long long whole_degrees = millionths / 60000000;
  const long long minute_part = millionths % 60000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld,%lld.%06lld", whole_degrees, minute_part / 1000000,
                minute_part % 1000000);
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out + hemisphere;
}

std::string xmp_sidecar(const json& photo, const Licences* licences,
                        const std::vector<AlbumRef>& albums) {
  start_xmp_toolkit();
  try {
    Exiv2::XmpData xmp;
    if (const auto title = text_of(photo, "title"); title && !title->empty())
      add_lang_alt(xmp, "Xmp.dc.title", *title);
    if (const auto d = description_of(photo); d && !d->empty())
      add_lang_alt(xmp, "Xmp.dc.description", *d);
    if (const auto tags = words_of(photo, "tags"); !tags.empty())
      add_array(xmp, "Xmp.dc.subject", Exiv2::xmpBag, tags);
    if (const auto owner = text_of(photo, "ownername"); owner && !owner->empty())
      add_array(xmp, "Xmp.dc.creator", Exiv2::xmpSeq, {*owner});
    if (const Licence* l = licence_of(photo, licences)) {
      if (!l->name.empty()) add_lang_alt(xmp, "Xmp.dc.rights", l->name);
      if (!l->url.empty()) add_text(xmp, "Xmp.xmpRights.WebStatement", l->url);
    }
    if (const auto taken = iso_taken(photo)) {
      const std::string date = xmp_date(*taken, whole_of(photo, "datetakengranularity"));
      add_text(xmp, "Xmp.photoshop.DateCreated", date);
      add_text(xmp, "Xmp.xmp.CreateDate", date);
    }
    if (const auto geo = geo_of(photo)) {
      add_text(xmp, "Xmp.exif.GPSLatitude", xmp_gps_coordinate(geo->latitude, "NS"));
      add_text(xmp, "Xmp.exif.GPSLongitude", xmp_gps_coordinate(geo->longitude, "EW"));
    }
    if (!albums.empty()) {
      // Lightroom's hierarchy is written with "|", digiKam's with "/".
      std::vector<std::string> lightroom, digikam;
      for (const AlbumRef& a : albums) {
        const std::string& name = a.title.empty() ? a.id : a.title;
        lightroom.push_back(kAlbumsTag + "|" + name);
        digikam.push_back(kAlbumsTag + "/" + name);
      }
      add_array(xmp, "Xmp.lr.hierarchicalSubject", Exiv2::xmpBag, lightroom);
      add_array(xmp, "Xmp.digiKam.TagsList", Exiv2::xmpSeq, digikam);
    }
    if (const auto privacy = privacy_of(photo)) add_text(xmp, "Xmp.quillaby.Privacy", *privacy);
    if (const auto safety = safety_of(photo)) add_text(xmp, "Xmp.quillaby.Safety", *safety);
    std::string packet;
    if (Exiv2::XmpParser::encode(
            packet, xmp,
            Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat) != 0)
      throw Error("photo " + text_of(photo, "id").value_or("?") + ": XMP cannot be encoded");
    if (!packet.empty() && packet.back() != '\n') packet += '\n';
    return std::string(kXmpDeclaration) + packet;
  } catch (const Exiv2::AnyError& e) {
    throw Error("photo " + text_of(photo, "id").value_or("?") + ": XMP: " + e.what());
  }
}

void write_xmp_sidecars(const json& photo, const std::vector<const SavedFile*>& kept,
                        const SidecarContext& context, Gui& gui) {
  try {
    const std::string text =
        xmp_sidecar(photo, context.licences, sidecar_albums(photo, kept, context));
    for (const SavedFile* f : kept) {
      try {
        const std::string path = f->path() + ".xmp";
        check_sidecar_place(path, read_whole(path), kept, is_our_xmp);
        write_if_changed(path, text);
      } catch (...) {
        QB_ERROR_MES(gui);
      }
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

}  // namespace quillaby
