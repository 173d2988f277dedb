/*
 * Turns raw bytes into text and feeds them to the readers of answers, settings, addresses and
 * coordinates. The results are dropped, since only how a call ends matters. run picks an entry
 * point by name; expected exceptions are caught close to the call that throws them, and others
 * escape to the caller. Readers that need a Gui get one that discards messages and reports search
 * mode.
 */
#include "targets.h"

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/gui.h"
#include "core/settings.h"
#include "core/url.h"
#include "run/intake.h"
#include "search/place.h"
#include "search/request.h"

namespace quillaby::fuzz {

namespace {

class NullGui : public Gui {
 public:
  void mes(const std::string&, int) override {}
  Mode mode() const override { return Mode::search; }
};

std::string text_of(const uint8_t* data, size_t size) {
  // Passing the size keeps zero bytes within the input instead of ending the text at the first.
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Reads a photo's members the way the page loop does.
void read_photo(const nlohmann::json& photo) {
  static const char* const members[] = {
      "id",    "media",     "farm",   "server", "secret", "owner", "ownername", "title",
      "tags",  "datetaken", "url_sq", "url_t",  "url_s",  "url_q", "url_m",     "url_n",
      "url_z", "url_c",     "url_l",  "url_o",  "url_h",  "url_k"};
  for (const char* name : members) {
    // Each member has its own try, so one of the wrong type does not keep the later ones from
    // being read.
    try {
      if (photo.is_object() && photo.contains(name)) member_text(photo.at(name), name);
    } catch (const Error&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  try {
    if (photo.is_object() && photo.contains("description"))
      member_text(photo.at("description").at("_content"), "description");
  } catch (const Error&) {
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

void answer(const uint8_t* data, size_t size) {
  try {
    const nlohmann::json doc = parse_answer(text_of(data, size));
    // Caught apart from the rest, so that an answer without a usable total still has its photos
    // read.
    try {
      answer_total(doc);
    } catch (const Error&) {
    }
    const nlohmann::json& photos = answer_photos(doc);
    for (const auto& photo : photos) read_photo(photo);
  } catch (const Error&) {
  } catch (const nlohmann::json::exception&) {
  }
}

void settings(const uint8_t* data, size_t size) {
  NullGui gui;
  // The settings are global: starting from the defaults keeps one input's outcome from depending
  // on the inputs before it.
  quillaby::settings() = Settings{};
  read_settings_text(text_of(data, size), gui);
}

void intake(const uint8_t* data, size_t size) {
  NullGui gui;
  const std::string text = text_of(data, size);
  url_fix(text);
  encode_query_text(text);
  form_decode_text(text);
  redact(text);
  address_parts(text);
  try {
    is_address(text);
  } catch (const Error&) {
  }
  // Two paths in four modes make eight calls per input, outside any try: an exception from them
  // escapes.
  for (Mode mode : {Mode::user, Mode::search, Mode::tag, Mode::place}) {
    intake_values(IntakePath::paste, mode, text, gui);
    intake_values(IntakePath::drop, mode, text, gui);
  }
}

void geocoder(const uint8_t* data, size_t size) {
  try {
    extract_coordinates(text_of(data, size));
  } catch (const Error&) {
  }
}

bool run(const std::string& target, const uint8_t* data, size_t size) {
  if (target == "answer")
    answer(data, size);
  else if (target == "settings")
    settings(data, size);
  else if (target == "intake")
    intake(data, size);
  else if (target == "geocoder")
    geocoder(data, size);
  else
    return false;
  return true;
}

}  // namespace quillaby::fuzz
