#pragma once
// "<file name>.xmp" beside each saved image and video: the sidecar photo
// managers (darktable, digiKam) read, made from the list answer alone.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download/sidecar.h"

namespace quillaby {

class Gui;

// The XMP sidecar of `photo`, as the text of an .xmp file, naming `albums`
// as tags under "Albums" (Lightroom's and digiKam's hierarchies), and who
// may see the photo and its safety level in Quillaby's own namespace
// (quillaby:Privacy, quillaby:Safety). A date taken the service marks
// unknown is left out. Throws Error.
std::string xmp_sidecar(const nlohmann::json& photo, const Licences* licences,
                        const std::vector<AlbumRef>& albums = {});

// A latitude or longitude in XMP's GPS form, "DDD,MM.mmmmmmK" with K one of
// `hemispheres` (positive first: "NS" or "EW").
std::string xmp_gps_coordinate(double degrees, const char* hemispheres);

// Writes the XMP sidecar of `photo` beside each of its `kept` files; the
// albums they already name stay named. Failures are reported.
void write_xmp_sidecars(const nlohmann::json& photo, const std::vector<const SavedFile*>& kept,
                        const SidecarContext& context, Gui& gui);

}  // namespace quillaby
