// Place lookup against a local fake geocoder: both request forms, the
// category, and the extraction of the last result's coordinates.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/settings.h"
#include "local_server.h"
#include "net/http.h"
#include "recording_gui.h"
#include "search/place.h"

namespace quillaby {
namespace {

// Sends place_lookup to an HTTP server on this machine and checks the address it requests, the
// coordinates it extracts and the lines it logs. A test sets the reply with answer(), runs the
// lookup, then reads the returned position, last_target() or gui_. The handler runs on the
// server's threads, so the reply and the recorded targets are shared with the test thread and
// guarded by lock_. server_ refers into local_, which therefore has to be declared before it.
class FakeGeocoder : public ::testing::Test {
 protected:
  void SetUp() override {
    settings() = Settings{};
    server_.Get(R"(/geocode/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(lock_);
      std::string query;
      // httplib keeps the parameters decoded and sorted by name, so the rebuilt query has a fixed
      // order whatever order was sent. The substr(1) below drops the first "&" and needs at least
      // one parameter.
      for (const auto& [k, v] : req.params) query += "&" + k + "=" + v;
      targets_.push_back(req.path + "?" + query.substr(1));
      res.status = status_;
      res.set_content(answer_, "application/xml");
    });
    ASSERT_TRUE(local_.start());
    settings().geocoder_base = local_.base();
    settings().yahoo_api_key = "APPID";
    set_transfer_timeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  }
  void TearDown() override {
    local_.stop();
    set_transfer_timeouts({});
  }
  void answer(const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_ = body;
    status_ = status;
  }
  std::string last_target() {
    std::lock_guard<std::mutex> hold(lock_);
    return targets_.empty() ? "" : targets_.back();
  }

  test::LocalServer local_;
  httplib::Server& server_ = local_.server;
  std::mutex lock_;
  std::string answer_;
  int status_ = 200;
  std::vector<std::string> targets_;
  test::RecordingGui gui_;
};

// The coordinates go in as "longitude,latitude": "139.76,35.68" must come back as lat 35.68 and
// lng 139.76.
std::string feature(const std::string& coords) {
  return "<Feature><Name>x</Name><Geometry><Type>point</Type><Coordinates>" + coords +
         "</Coordinates></Geometry></Feature>";
}

// Only digits and dots count as part of a number, so a coordinate with a minus sign comes back
// empty while the other one survives: "-122.41,37.77" gives lat 37.77 and no lng.
TEST_F(FakeGeocoder, TakesTheLastResultsDigitsAndDots) {
  struct Row {
    const char* name;
    std::string body;
    std::string lat, lng;
  };
  const std::vector<Row> rows = {
      {"one result", "<YDF>" + feature("139.76,35.68") + "</YDF>", "35.68", "139.76"},
      {"several: the last wins",
       "<YDF>" + feature("1.5,2.5") + feature("139.7,35.6") + feature("135.5,34.7") + "</YDF>",
       "34.7", "135.5"},
      {"none", "<YDF><Count>0</Count></YDF>", "", ""},
      {"a minus sign is not captured", "<YDF>" + feature("-122.41,37.77") + "</YDF>", "37.77", ""},
      {"minus on the latitude", "<YDF>" + feature("151.2,-33.8") + "</YDF>", "", "151.2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    gui_.clear();
    answer(r.body);
    const PlacePosition pos = place_lookup("%E6%9D%B1%E4%BA%AC", gui_);
    EXPECT_EQ(pos.lat_st, r.lat);
    EXPECT_EQ(pos.lng_st, r.lng);
    EXPECT_EQ(gui_.error_reports(), 0);
    // The closing line is logged even without a result, with nothing after either label.
    EXPECT_EQ(gui_.lines().back(), "緯度(Lat)" + r.lat + "経度(lng)" + r.lng);
  }
}

TEST_F(FakeGeocoder, BothRequestFormsAndCategories) {
  answer("<YDF>" + feature("1,2") + "</YDF>");
  struct Row {
    int type, category;
    std::string path_and_query;
  };
  // Type 0 sends a category, 0 for address and 1 for landmark. Type 1 uses the other path and
  // sends none, although its row sets category 1.
  const std::vector<Row> rows = {
      {0, 0, "/geocode/cont/V1/contentsGeoCoder?appid=APPID&category=address&query=東京"},
      {0, 1, "/geocode/cont/V1/contentsGeoCoder?appid=APPID&category=landmark&query=東京"},
      {1, 1, "/geocode/V1/geoCoder?appid=APPID&query=東京"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path_and_query);
    gui_.clear();
    settings().yahoo_api_type = r.type;
    settings().yahoo_api_category = r.category;
    place_lookup("%E6%9D%B1%E4%BA%AC", gui_);
    EXPECT_EQ(last_target(), r.path_and_query);  // the server sees parameters sorted
    // The logged address masks the application id and keeps the order sent.
    const std::string logged = gui_.lines().front();
    EXPECT_EQ(logged.find("APPID"), std::string::npos) << logged;
    // The query goes out before the category, the reverse of the sorted target above, and stays
    // percent-encoded in the log.
    const std::string sent_tail = r.type == 0 ? std::string("&query=%E6%9D%B1%E4%BA%AC&category=") +
                                                    (r.category == 1 ? "landmark" : "address")
                                              : "&query=%E6%9D%B1%E4%BA%AC";
    EXPECT_EQ(logged, settings().geocoder_base +
                          (r.type == 0 ? "/geocode/cont/V1/contentsGeoCoder?appid=****"
                                       : "/geocode/V1/geoCoder?appid=****") +
                          sent_tail + "を取得します。");
  }
}

TEST_F(FakeGeocoder, FailuresAreReportedAndLeaveEmptyTexts) {
  // The body holds a usable feature with "1,2", so the empty texts show that status 500 alone
  // rules the answer out.
  answer("<html>" + std::string(5000, 'x') + feature("1,2") + "</html>", 500);
  PlacePosition pos = place_lookup("x", gui_);
  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_EQ(pos.lat_st, "");
  EXPECT_EQ(pos.lng_st, "");
  EXPECT_EQ(gui_.lines().back(), "緯度(Lat)経度(lng)");

  gui_.clear();
  // Neither of the two request forms belongs to type 2; this too must end in one report and empty
  // texts.
  settings().yahoo_api_type = 2;
  pos = place_lookup("x", gui_);
  EXPECT_EQ(gui_.error_reports(), 1);
  EXPECT_EQ(pos.lat_st + pos.lng_st, "");
}

}  // namespace
}  // namespace quillaby
