// What reading one page answer costs in memory: a real-shaped page of 500
// photos, or a compression bomb (a gzip body of about 125 KB that expands
// to 128 MiB), fetched and read as a search's page is. The answer is served
// by a child process, so this process holds nothing of it but what the
// reading itself takes. Prints the answer's bytes, the resident set before
// and at its peak, and the growth as a multiple of the answer's bytes.
//   page_answer_bench page|bomb
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/settings.h"
#include "net/http.h"
#include "net/policy.h"
#include "raw_server.h"
#include "search/request.h"

namespace {

using quillaby::test::RawServer;

// A line of /proc/self/status, in KiB.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The key must open the line, so pass it with its colon. std::stol skips the blanks after it and
  // stops at the unit: "VmRSS:   5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  // Reached when no line starts with the key, or when the file did not open.
  return -1;
}

// Compresses `repeat` copies of text into one gzip stream, feeding the same buffer again each
// round, so the expanded whole is never held: 128 rounds of 1 MiB make a body that expands to
// 134,217,728 bytes.
std::string gzip(const std::string& text, std::size_t repeat) {
  z_stream z{};
  // 15 is the largest window; adding 16 asks zlib for a gzip header and trailer instead of its
  // own.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[1 << 16];
  // One round more than `repeat`: the last feeds no input and only finishes the stream.
  for (std::size_t k = 0; k <= repeat; ++k) {
    const bool last = k == repeat;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(text.size());
    int rc = Z_OK;
    // A full output buffer may mean more is waiting, so deflate is called again. Once it leaves
    // room, this round's input is used up and next_in may be rewound. While finishing, Z_OK means
    // not done yet; Z_STREAM_END ends the loop.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (last && rc == Z_OK));
  }
  deflateEnd(&z);
  return out;
}

// 500 photos with the extras a search asks for, as the service words them.
std::string real_page() {
  nlohmann::json photos = nlohmann::json::array();
  for (int k = 0; k < 500; ++k) {
    // These ids do not fit in 32 bits, hence the LL.
    const std::string id = std::to_string(53000000000LL + k);
    nlohmann::json p = {{"id", id},
                        {"owner", "12345678@N00"},
                        {"secret", "0123abcd"},
                        {"server", "65535"},
                        {"farm", 66},
                        {"title", "夕暮れの港と猫たち、" + std::to_string(k)},
                        {"ispublic", 1},
                        {"isfriend", 0},
                        {"isfamily", 0},
                        {"license", "4"},
                        {"description",
                         {{"_content", std::string(40, 'd') + "港の猫。いつもの場所で。" +
                                           "<a href=\"https://example.org/\">link</a>"}}},
                        {"dateupload", "1700000000"},
                        {"lastupdate", "1700000500"},
                        {"datetaken", "2023-11-14 12:13:14"},
                        {"datetakengranularity", 0},
                        {"ownername", "港の写真家"},
                        {"iconserver", "4321"},
                        {"iconfarm", 5},
                        {"views", "1234"},
                        {"tags", "cat harbour sunset japan 猫 港 夕焼け street animal evening"},
                        {"machine_tags", ""},
                        {"latitude", "35.443708"},
                        {"longitude", "139.638026"},
                        {"accuracy", "16"},
                        {"media", "photo"},
                        {"media_status", "ready"}};
    for (const char* s : {"sq", "t", "s", "q", "m", "n", "w", "z", "c", "l", "o"}) {
      p[std::string("url_") + s] =
          "https://live.staticflickr.com/65535/" + id + "_0123abcd_" + s + ".jpg";
      p[std::string("height_") + s] = 1024;
      p[std::string("width_") + s] = 768;
    }
    photos.push_back(std::move(p));
  }
  nlohmann::json doc = {
      {"photos", {{"page", 1}, {"pages", 8}, {"perpage", 500}, {"total", 4000}, {"photo", photos}}},
      {"stat", "ok"}};
  // The JSON is wrapped as a callback's argument, so the reader has to strip "foo(" and ")" as
  // well.
  return "foo(" + doc.dump() + ")";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "page" && mode != "bomb") {
    std::fprintf(stderr, "usage: page_answer_bench page|bomb\n");
    return 2;
  }
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  const pid_t child = ::fork();
  // The answer is built only after the fork. Built before it, its memory would count in the
  // parent's peak, which the kernel keeps for the life of the process.
  if (child == 0) {
    const std::string text = mode == "page" ? real_page() : std::string(1 << 20, '\0');
    const std::string body = gzip(text, mode == "page" ? 1 : 128);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    RawServer server;
    server.set_script([&](int fd) { RawServer::send_all(fd, answer); });
    // The one line the parent reads: the server's base address, the compressed size and the
    // expanded size, parted by spaces.
    const std::string line = server.base() + " " + std::to_string(body.size()) + " " +
                             std::to_string(text.size() * (mode == "page" ? 1 : 128)) + "\n";
    if (::write(ports[1], line.data(), line.size()) < 0) return 1;
    for (;;) ::pause();  // until the parent is done and ends it
  }
  ::close(ports[1]);
  char buf[256] = {};
  // Waits for the child's line, so the server exists before the first request. The buffer is
  // zeroed and one byte is held back, which keeps the text terminated for sscanf.
  if (::read(ports[0], buf, sizeof buf - 1) <= 0) return 1;
  char base[200];
  unsigned long long wire = 0, expanded = 0;
  if (std::sscanf(buf, "%199s %llu %llu", base, &wire, &expanded) != 3) return 1;

  quillaby::Settings s;
  s.api_base = s.web_base = s.static_base = s.geocoder_base = base;
  const quillaby::NetPolicy policy = quillaby::net_policy(s);
  // Taken after the settings and policy are built, so that the growth is that of the fetch and the
  // parse.
  const long before = status_kib("VmRSS:");
  std::string outcome;
  // A throw is a result here, not a failure: its message is printed as the outcome and the memory
  // figures still follow.
  try {
    const std::string text =
        quillaby::http_get_text(std::string(base) + "/services/rest/", policy, {});
    // text stays alive during the parse, so the peak includes the answer and its parsed document
    // together.
    const auto page = quillaby::parse_page_answer(text, quillaby::kPhotosKey);
    outcome = "read, " + std::to_string(page.doc["photos"]["photo"].size()) + " photos";
  } catch (const std::exception& e) {
    outcome = std::string("refused: ") + e.what();
  }
  // The high-water mark also catches memory already freed by now, which a second VmRSS reading
  // would miss.
  const long peak = status_kib("VmHWM:");
  ::close(ports[0]);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // The growth is turned from KiB to bytes before the division: 262,144 KiB over the bomb's
  // 134,217,728 bytes prints 2.00. A long error message is cut to 120 bytes.
  std::printf(
      "%s: %llu bytes on the wire, %llu expanded; RSS %ld KiB before, %ld KiB at peak; "
      "growth %.2f x the expanded answer; %s\n",
      mode.c_str(), wire, expanded, before, peak,
      static_cast<double>(peak - before) * 1024.0 / static_cast<double>(expanded),
      outcome.substr(0, 120).c_str());
  return 0;
}
