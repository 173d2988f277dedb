#pragma once
// Place mode: the position of a place name, looked up once per search.
#include <string>

namespace quillaby {

class Gui;

struct PlacePosition {
  std::string lat_st;  // latitude, digits and dots; "" until found
  std::string lng_st;  // longitude, digits and dots; "" until found
};

// Looks up the percent-encoded place name text_st. Failures are reported
// and leave the texts empty.
PlacePosition place_lookup(const std::string& text_st, Gui& gui);

// The last result's coordinates in a geocoder answer (digits and dots only).
PlacePosition extract_coordinates(const std::string& answer);

}  // namespace quillaby
