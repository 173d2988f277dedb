/*
 * Asks a geocoding service where a place name lies and returns the position as two texts. The
 * lookup builds the request in two forms, one to send and one to show, fetches the answer with
 * retries until the run's stop token ends it, and picks the coordinates out with patterns.
 * Failures are logged here rather than thrown, so the caller sees only empty texts.
 */
#include "search/place.h"

#include "core/errors.h"
#include "core/gui.h"
#include "core/i18n.h"
#include "core/regex.h"
#include "core/settings.h"
#include "core/stop.h"
#include "core/url.h"
#include "net/http.h"
#include "net/policy.h"
#include "net/retry.h"

namespace quillaby {

namespace {

struct GeocoderRequest {
  std::string url;    // what is sent
  std::string shown;  // what is logged: the application id masked
};

// text_st goes into the query as it stands, so it must already be percent-encoded. An unknown
// yahoo_api_type throws, which place_lookup reports before anything is sent.
GeocoderRequest geocoder_request(const std::string& text_st) {
  const Settings& s = settings();
  std::string path;
  if (s.yahoo_api_type == 0) {
    path = "/geocode/cont/V1/contentsGeoCoder?appid=";
  } else if (s.yahoo_api_type == 1) {
    path = "/geocode/V1/geoCoder?appid=";
  } else {
    throw ParseError("yahoo_api_type " + std::to_string(s.yahoo_api_type) +
                     " names no geocoder request (0 or 1)");
  }
  std::string tail = "&query=" + text_st;
  // Only type 0 takes a category; any setting but 1 asks for addresses.
  if (s.yahoo_api_type == 0) {
    tail += std::string("&category=") + (s.yahoo_api_category == 1 ? "landmark" : "address");
  }
  const std::string base = s.geocoder_base + path;
  const std::string url = base + s.yahoo_api_key + tail;
  return {url, redact(url)};
}

}  // namespace

PlacePosition extract_coordinates(const std::string& answer) {
  // The element holds "longitude,latitude"; with several results the last
  // one wins. Only digits and dots are taken, so a minus sign is not.
  static const Regex longitude(R"(<Coordinates>([\.0-9]+),)");
  static const Regex latitude(R"(,([\.0-9]+)</Coordinates>)");
  PlacePosition pos;
  // For <Coordinates>139.7,35.6</Coordinates> lng_st becomes 139.7 and lat_st 35.6; without a
  // match the text is empty.
  pos.lng_st = longitude.last_capture(answer).value_or("");
  pos.lat_st = latitude.last_capture(answer).value_or("");
  return pos;
}

PlacePosition place_lookup(const std::string& text_st, Gui& gui) {
  PlacePosition pos;
  GeocoderRequest request;
  try {
    request = geocoder_request(text_st);
  } catch (...) {
    QB_ERROR_MES(gui);
    return pos;
  }
  gui.mes(tr("{1}を取得します。", request.shown), 1);

  std::string body;
  try {
    try {
      const NetPolicy policy = net_policy(settings());
      const std::stop_token stop = run_stop_token();
      body = with_retries(policy.retry, stop, request.shown, gui,
                          [&] { return http_get_text(request.url, policy, stop); });
    } catch (const HttpError& e) {
      // The error's text can hold the request address, so it is masked before the outer handler
      // logs it.
      throw e.retold(redact(e.what()));
    }
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  // After a failed fetch body is still empty, so both texts stay empty and the closing log line is
  // written all the same.
  try {
    pos = extract_coordinates(body);
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  gui.mes(tr("緯度(Lat){1}経度(lng){2}", pos.lat_st, pos.lng_st), 1);
  return pos;
}

}  // namespace quillaby
