// fake_service: the local stand-in for the photo service as a program of its
// own, for the real-window tests and the benchmarks (the unit tests use the
// FakeService class directly).
//
// It listens on 127.0.0.1, prints the port it got as the first line of its
// standard output, and serves until it receives SIGINT or SIGTERM. Point
// Quillaby at it with setting.ini's [advanced] section:
//
//   [advanced]
//   api_base = http://127.0.0.1:<port>
//   web_base = http://127.0.0.1:<port>
//   static_base = http://127.0.0.1:<port>/farm{farm}
//   page_wait = 0
//
// The scenario: --photos photos with ids 10001, 10002, ... split into pages
// of --per-page (photos.total is --photos). Every photo has farm 1, server
// "srv", secret "s<id>", a title, tags, a description, an owner name and a
// date taken, and one url_<size> member per size in --sizes; the image of a
// size is served at /img/<id>_<size>.jpg and the standard image at
// /farm1/srv/<id>_s<id>.jpg, each --image-bytes long. Every --video-every'th
// photo has media "video" and its video at /video_download.gne?id=<id>.
//
// Options (all optional):
//   --port N           listen on port N (default: any free port)
//   --photos N         number of photos in the search (default 500)
//   --per-page N       photos per result page (default 500)
//   --image-bytes N    size of every image and video in bytes (default 204800)
//   --sizes LIST       comma-separated sizes each photo offers, out of
//                      sq,t,q,m,n,z,c,l,o,h,k (default o); url_z carries the
//                      service's "?zz=1"
//   --video-every N    every N'th photo is a video (default 0: none)
//   --video-html       the videos are to be had nowhere: getSizes,
//                      getStreamInfo and the download address answer an
//                      HTML page
//   --slow-ms N        pause N ms between pieces of 64 KiB of every file
//   --jpeg WxH         every image is a real JPEG of W x H pixels (each
//                      file's bytes its own: its address follows the
//                      picture's end), padded after it to --image-bytes
//   --dir-urls         the url_<size> addresses end in "/" and nothing is
//                      served there: their file name is empty, so the
//                      program finds its folder at the save path and logs
//                      one skip line per size without a transfer (a way to
//                      make a search log many lines quickly)
//   --search-text T    searches whose text, tags or user_id (decoded) is not
//                      T answer stat:fail with code 3
//   --stat-fail        every search answers stat:fail, code 100
//                      "Invalid API Key (Key has invalid format)"
//   --urls FILE        write the address of every image (sizes, then the
//                      standard image, photo by photo) to FILE, one a line
//   --no-compress      never compress search answers (the server library's
//                      brotli is slow enough to distort timings)
//   --log FILE         append the target (path and query) of every request
//                      it receives to FILE, one a line, as they arrive
//   --private N        N more photos (ids 20001, ...) on page 1, seen only by
//                      requests signed with the fake's access token
//                      (FakeOAuth in support/fake_service.h); served like
//                      the others
//   --require-signatures
//                      refuse API requests that are not signed (401
//                      oauth_problem=signature_invalid)
//   --revoked HOW      the access token is refused: "token_rejected" (401)
//                      or "98" (stat:fail code 98)
//   --rate-limited     every search page answers 429 with Retry-After: 1,
//                      as the service does once the key's hour is used up
//
// The OAuth endpoints always answer, for the fake's consumer key and secret
// and the code 123-456-789.
//   --account-albums N the photos are also the photostream of the account
//                      the fake's access token signs in (FakeOAuth),
//                      uploaded evenly over five years, in N albums: photo
//                      k in album k mod N, every fourth photo also in the
//                      next album; flickr.people.getPhotos,
//                      photosets.getList, photosets.getPhotos and
//                      favorites.getList (none) answer for it. Every third
//                      photo is private and the albums are the account's
//                      own: only requests signed with that token see them
//
// Example: fake_service --photos 40 --per-page 20 --sizes o,k --log /tmp/req.txt
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_account.h"
#include "fake_service.h"
#include "site_backup.h"

namespace {

using nlohmann::json;
using quillaby::test::FakeFile;
using quillaby::test::FakePage;
using quillaby::test::FakeService;

struct Options {
  int port = 0;
  long long photos = 500;
  long long per_page = 500;
  std::size_t image_bytes = 204800;
  std::vector<std::string> sizes{"o"};
  long long video_every = 0;
  bool video_html = false;
  long long slow_ms = 0;
  int jpeg_width = 0, jpeg_height = 0;
  bool dir_urls = false;
  std::string search_text;
  bool has_search_text = false;
  bool stat_fail = false;
  bool rate_limited = false;
  bool compress = true;
  std::string urls_file;
  std::string log_file;
  long long private_photos = 0;
  bool require_signatures = false;
  quillaby::test::Revocation revoked = quillaby::test::Revocation::none;
  long long account_albums = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "fake_service: " << problem << "\n(see the comment at the top of "
            << "tests/fake_service_main.cpp for the options)\n";
  std::exit(2);
}

long long number(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size() && v >= 0) return v;
  } catch (...) {
  }
  usage(option + " needs a whole number, not \"" + text + "\"");
}

Options parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const auto value = [&]() -> std::string {
      if (k + 1 >= argc) usage(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--port") {
      o.port = static_cast<int>(number(arg, value()));
    } else if (arg == "--photos") {
      o.photos = number(arg, value());
    } else if (arg == "--per-page") {
      o.per_page = number(arg, value());
      if (o.per_page == 0) usage("--per-page must be at least 1");
    } else if (arg == "--image-bytes") {
      o.image_bytes = static_cast<std::size_t>(number(arg, value()));
    } else if (arg == "--sizes") {
      o.sizes.clear();
      std::istringstream in(value());
      for (std::string size; std::getline(in, size, ',');)
        if (!size.empty()) o.sizes.push_back(size);
    } else if (arg == "--video-every") {
      o.video_every = number(arg, value());
    } else if (arg == "--video-html") {
      o.video_html = true;
    } else if (arg == "--slow-ms") {
      o.slow_ms = number(arg, value());
    } else if (arg == "--jpeg") {
      const std::string size = value();
      const auto x = size.find('x');
      if (x == std::string::npos) usage("--jpeg takes WxH, e.g. 640x480");
      o.jpeg_width = static_cast<int>(number(arg, size.substr(0, x)));
      o.jpeg_height = static_cast<int>(number(arg, size.substr(x + 1)));
      if (o.jpeg_width == 0 || o.jpeg_height == 0) usage("--jpeg needs a width and a height");
    } else if (arg == "--dir-urls") {
      o.dir_urls = true;
    } else if (arg == "--search-text") {
      o.search_text = value();
      o.has_search_text = true;
    } else if (arg == "--stat-fail") {
      o.stat_fail = true;
    } else if (arg == "--rate-limited") {
      o.rate_limited = true;
    } else if (arg == "--no-compress") {
      o.compress = false;
    } else if (arg == "--urls") {
      o.urls_file = value();
    } else if (arg == "--log") {
      o.log_file = value();
    } else if (arg == "--private") {
      o.private_photos = number(arg, value());
    } else if (arg == "--require-signatures") {
      o.require_signatures = true;
    } else if (arg == "--revoked") {
      const std::string how = value();
      if (how == "token_rejected") {
        o.revoked = quillaby::test::Revocation::token_rejected;
      } else if (how == "98") {
        o.revoked = quillaby::test::Revocation::code_98;
      } else {
        usage("--revoked takes token_rejected or 98");
      }
    } else if (arg == "--account-albums") {
      o.account_albums = number(arg, value());
    } else {
      usage("unknown option " + arg);
    }
  }
  return o;
}

// Five years of uploads, one photo after the other.
constexpr long long kFirstUpload = 1500000000;
constexpr long long kFiveYears = 5LL * 365 * 86400;

void serve_bench_account(FakeService& service, const std::vector<json>& photos, const Options& o) {
  quillaby::test::FakeAccount account;
  account.signed_only = true;
  account.image_bytes = o.image_bytes;
  const long long n = static_cast<long long>(photos.size());
  for (long long k = 0; k < n; ++k) {
    json p = photos[static_cast<std::size_t>(k)];
    p["dateupload"] = std::to_string(kFirstUpload + (n > 1 ? k * kFiveYears / (n - 1) : 0));
    p["ispublic"] = k % 3 == 0 ? 0 : 1;
    account.photos.push_back(std::move(p));
  }
  for (long long a = 0; a < o.account_albums; ++a)
    account.albums.push_back({std::to_string(72157000000000000LL + a),
                              "album " + std::to_string(a),
                              "benchmark album",
                              {}});
  for (long long k = 0; k < n; ++k) {
    const std::string id = photos[static_cast<std::size_t>(k)].at("id");
    const auto album = static_cast<std::size_t>(k % o.account_albums);
    account.albums[album].photo_ids.push_back(id);
    if (k % 4 == 0 && o.account_albums > 1)
      account.albums[(album + 1) % account.albums.size()].photo_ids.push_back(id);
  }
  serve_account(service, account);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeService service(o.port);
  const std::string picture =
      o.jpeg_width > 0 ? quillaby::test::jpeg_bytes(o.jpeg_width, o.jpeg_height, 1) : "";
  const auto add = [&](const std::string& target) {
    FakeFile f;
    f.size = o.image_bytes;
    f.piece_delay = std::chrono::milliseconds(o.slow_ms);
    if (!picture.empty()) {
      // Decoders stop at the picture's end; the bytes after it make each
      // file unlike the others, so the duplicate store keeps every one.
      std::string body = picture + target;
      if (body.size() < o.image_bytes) body.resize(o.image_bytes, '\0');
      f.body = std::move(body);
      service.add_file(target, f);
    } else if (o.slow_ms == 0) {
      service.add_image(target, o.image_bytes);
    } else {
      service.add_file(target, f);
    }
  };

  std::vector<std::string> urls;
  std::vector<json> photos;
  for (long long k = 0; k < o.photos + o.private_photos; ++k) {
    const std::string id = std::to_string(k < o.photos ? 10001 + k : 20001 + (k - o.photos));
    json p = {{"id", id},
              {"owner", "12345@N00"},
              {"secret", "s" + id},
              {"server", "srv"},
              {"farm", 1},
              {"title", "photo " + id},
              {"ownername", "fake owner"},
              {"tags", "fake service"},
              {"description", {{"_content", "served by fake_service"}}},
              {"datetaken", "2020-01-02 03:04:05"},
              {"media", "photo"}};
    if (o.video_every > 0 && (k + 1) % o.video_every == 0) {
      p["media"] = "video";
      FakeFile video;
      video.body = FakeService::video_bytes("/video_download.gne?id=" + id, o.image_bytes);
      video.piece_delay = std::chrono::milliseconds(o.slow_ms);
      if (o.video_html) {
        video.body =
            "<!DOCTYPE html><html><body>" + std::string(o.image_bytes, ' ') + "</body></html>";
        video.content_type = "text/html; charset=utf-8";
        service.set_method_file("flickr.photos.getSizes", video);
        service.set_method_file("flickr.video.getStreamInfo", video);
      }
      service.add_file("/video_download.gne?id=" + id, std::move(video));
    }
    for (const auto& size : o.sizes) {
      if (o.dir_urls) {
        p["url_" + size] = service.url("/img/" + id + "_" + size + "/");
        continue;
      }
      const std::string target = "/img/" + id + "_" + size + ".jpg";
      add(target);
      urls.push_back(service.url(target));
      p["url_" + size] = service.url(target) + (size == "z" ? "?zz=1" : "");
    }
    const std::string standard = "/farm1/srv/" + id + "_s" + id + ".jpg";
    add(standard);
    urls.push_back(service.url(standard));
    photos.push_back(std::move(p));
  }
  for (long long first = 0, page = 1; first < o.photos || page == 1; first += o.per_page, ++page) {
    FakePage fp;
    fp.total = o.photos;
    for (long long k = first; k < std::min(o.photos, first + o.per_page); ++k)
      fp.photos.push_back(photos[static_cast<std::size_t>(k)]);
    if (page == 1 && o.private_photos > 0) {
      FakePage signed_page = fp;
      signed_page.total = o.photos + o.private_photos;
      for (long long k = o.photos; k < o.photos + o.private_photos; ++k)
        signed_page.photos.push_back(photos[static_cast<std::size_t>(k)]);
      service.set_signed_page(page, std::move(signed_page));
    }
    service.set_page(page, std::move(fp));
  }
  service.require_signatures(o.require_signatures);
  service.revoke_token(o.revoked);
  if (o.account_albums > 0) serve_bench_account(service, photos, o);
  service.set_compression(o.compress);
  if (o.has_search_text) service.expect_search_text(o.search_text);
  if (o.rate_limited) {
    const long long pages = std::max<long long>(1, (o.photos + o.per_page - 1) / o.per_page);
    for (long long page = 1; page <= pages + 1; ++page) {
      quillaby::test::FakeFile limited;
      limited.status = 429;
      limited.body = "Too Many Requests";
      limited.content_type = "text/plain";
      limited.headers = {{"Retry-After", "1"}};
      service.set_page_file(page, limited);
    }
  }
  if (o.stat_fail) {
    const json fail = {
        {"stat", "fail"}, {"code", 100}, {"message", "Invalid API Key (Key has invalid format)"}};
    const long long pages = std::max<long long>(1, (o.photos + o.per_page - 1) / o.per_page);
    for (long long page = 1; page <= pages + 1; ++page)
      service.set_page_body(page, "foo(" + fail.dump() + ")");
  }
  if (!o.urls_file.empty()) {
    std::ofstream out(o.urls_file);
    for (const auto& u : urls) out << u << "\n";
    if (!out) usage("cannot write " + o.urls_file);
  }
  if (!o.log_file.empty()) {
    auto log = std::make_shared<std::ofstream>(o.log_file, std::ios::app);
    if (!*log) usage("cannot write " + o.log_file);
    auto lock = std::make_shared<std::mutex>();
    service.on_request([log, lock](const std::string& target) {
      std::lock_guard<std::mutex> hold(*lock);
      *log << target << std::endl;
    });
  }

  std::cout << service.port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
