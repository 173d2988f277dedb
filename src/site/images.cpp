#include "site/images.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.h"
#include "site/image_module.h"

extern char** environ;

namespace quillaby::site {

namespace {

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A damaged file's warnings would go to standard error line by line; a
    // file that cannot be read is reported as a failed job instead.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
    if (VIPS_INIT("quillaby") != 0) vips_error_clear();
    // The site makes many small images at once, one per thread of its own:
    // libvips' own worker threads for each would only contend for locks.
    vips_concurrency_set(1);
  });
}

// The one owner of a VipsImage reference.
struct Unref {
  void operator()(VipsImage* image) const noexcept { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

std::string vips_problem() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? "libvips failed" : text;
}

// Where a job's image is written before it is renamed into place.
std::string temporary_of(const std::string& target) { return target + ".part"; }

void make_one(ImageJob& job) {
  VipsImage* raw =
      vips_image_new_from_file(job.source.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (raw == nullptr) {
    job.error = job.source + ": " + vips_problem();
    return;
  }
  const Image header(raw);
  job.width = vips_image_get_width(header.get());
  job.height = vips_image_get_height(header.get());
  VipsImage* small = nullptr;
  // Never larger than the source: a small saved file is shown as it is.
  if (vips_thumbnail(job.source.c_str(), &small, job.size, "height", job.size, "size",
                     VIPS_SIZE_DOWN, nullptr) != 0) {
    job.error = job.source + ": " + vips_problem();
    return;
  }
  const Image thumb(small);
  const std::string part = temporary_of(job.target);
  if (vips_jpegsave(thumb.get(), part.c_str(), "Q", 82, "strip", TRUE, nullptr) != 0) {
    job.error = job.target + ": " + vips_problem();
    std::remove(part.c_str());
    return;
  }
  if (std::rename(part.c_str(), job.target.c_str()) != 0) {
    job.error = job.target + ": cannot be renamed into place";
    std::remove(part.c_str());
    return;
  }
  job.ok = true;
}

// --- Image makers in processes of their own -------------------------------
//
// libvips serialises the threads of one process on its global locks (every
// operation's arguments, GLib's signal lock, the operation cache): eight
// threads made images at little more than half the rate of eight processes
// running the same code. So, with more than one lane, each lane hands its
// jobs to a child: this same program, started again with kImageMakerVariable
// set, which never reaches main (see site/image_module.h). A child that
// dies on a damaged file fails that one job, not the whole program.

// Longer paths or messages than this are a broken exchange, not a job.
constexpr std::uint32_t kLongestText = 1 << 20;

// Both ends of the exchange read whole records; false at the end of the
// stream or on any failure.
bool read_exact(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A socket rather than a pipe, so that a child gone away is an error here
// (MSG_NOSIGNAL) and never a SIGPIPE that would end the whole program.
bool send_exact(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void put_number(std::string& out, std::uint32_t n) {
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

bool read_text(int fd, std::uint32_t size, std::string& text) {
  if (size > kLongestText) return false;
  text.resize(size);
  return read_exact(fd, text.data(), size);
}

// A job on the wire: its size, the lengths of its source and target, then
// both. The answer: ok, width, height, the error's length, then the error.
std::string job_record(const ImageJob& job) {
  std::string out;
  put_number(out, static_cast<std::uint32_t>(job.size));
  put_number(out, static_cast<std::uint32_t>(job.source.size()));
  put_number(out, static_cast<std::uint32_t>(job.target.size()));
  return out + job.source + job.target;
}

std::string answer_record(const ImageJob& job) {
  std::string out;
  put_number(out, job.ok ? 1 : 0);
  put_number(out, static_cast<std::uint32_t>(job.width));
  put_number(out, static_cast<std::uint32_t>(job.height));
  put_number(out, static_cast<std::uint32_t>(job.error.size()));
  return out + job.error;
}

}  // namespace

int serve_image_jobs(int fd) {
  start_vips();
  for (;;) {
    std::uint32_t head[3];
    if (!read_exact(fd, head, sizeof head)) return 0;
    ImageJob job;
    job.size = static_cast<int>(head[0]);
    if (!read_text(fd, head[1], job.source) || !read_text(fd, head[2], job.target)) return 1;
    try {
      make_one(job);
    } catch (const std::exception& e) {
      job.error = job.source + ": " + e.what();
    }
    if (!send_exact(fd, answer_record(job))) return 1;
  }
}

namespace {

// One child and the socket to it; the child is ended and waited for when
// this goes.
class ImageMaker {
 public:
  ImageMaker() = default;
  ImageMaker(const ImageMaker&) = delete;
  ImageMaker& operator=(const ImageMaker&) = delete;
  ~ImageMaker() { stop(); }

  bool running() const { return pid_ > 0; }

  // False when no child can be started; the lane then makes its images
  // itself.
  bool start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    UniqueFd ours(ends[0]), theirs(ends[1]);
    // The child's end is its standard input; every other descriptor of
    // ours stays closed to it.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool ready = posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO) == 0 &&
                 posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
    std::string variable = std::string(kImageMakerVariable) + "=" + std::to_string(STDIN_FILENO);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    char name[] = "quillaby-images";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    if (ready && ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid <= 0) return false;
    pid_ = pid;
    socket_ = std::move(ours);
    return true;
  }

  // Makes `job`'s image in the child. When the child is gone the job is
  // left failed and the child stopped (the next job starts another).
  void make(ImageJob& job) {
    std::uint32_t head[4];
    if (!send_exact(socket_.get(), job_record(job)) ||
        !read_exact(socket_.get(), head, sizeof head) ||
        !read_text(socket_.get(), head[3], job.error)) {
      stop();
      // It may have died writing: its temporary is not left behind.
      std::remove(temporary_of(job.target).c_str());
      job.ok = false;
      job.error = job.source + ": the image maker ended without an answer";
      return;
    }
    job.ok = head[0] == 1;
    job.width = static_cast<int>(head[1]);
    job.height = static_cast<int>(head[2]);
  }

  // Between answers the child holds no job, so it is ended at once: one
  // still loading its libraries would otherwise keep us waiting for nothing.
  void stop() {
    socket_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  UniqueFd socket_;
  pid_t pid_ = -1;
};

}  // namespace

void make_images(std::vector<ImageJob>& jobs, int threads, const std::function<bool()>& stop) {
  if (jobs.empty()) return;
  start_vips();
  if (threads <= 0)
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  threads = std::min<int>(threads, static_cast<int>(jobs.size()));
  std::atomic<std::size_t> next{0};
  // One lane makes its images here; more hand theirs to a child each, when
  // there are enough of them: a child costs about as much to start (its
  // libraries and libvips' modules, some 40 ms) as a few images, so a
  // re-run with a handful of new photos is quicker on threads alone.
  constexpr std::size_t kJobsPerChild = 4;
  const bool in_children =
      threads > 1 && jobs.size() >= kJobsPerChild * static_cast<std::size_t>(threads);
  const auto work = [&] {
    ImageMaker maker;
    // The child loads its libraries while this lane makes its first image
    // itself; every later image goes to the child, and a child that died
    // is replaced.
    if (in_children) maker.start();
    bool first = true;
    for (std::size_t k; (k = next.fetch_add(1)) < jobs.size(); first = false) {
      if (stop && stop()) return;
      if (in_children && !first && (maker.running() || maker.start())) {
        maker.make(jobs[k]);
        continue;
      }
      try {
        make_one(jobs[k]);
      } catch (const std::exception& e) {
        jobs[k].error = jobs[k].source + ": " + e.what();
      }
    }
    vips_thread_shutdown();
  };
  {
    std::vector<std::jthread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
}

bool image_size(const std::string& path, int& width, int& height) {
  start_vips();
  VipsImage* raw =
      vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (raw == nullptr) {
    vips_error_clear();
    return false;
  }
  const Image header(raw);
  width = vips_image_get_width(header.get());
  height = vips_image_get_height(header.get());
  return true;
}

bool decode_small(const std::string& path, int size, SmallImage& out, std::string& error) {
  start_vips();
  VipsImage* raw = nullptr;
  if (vips_thumbnail(path.c_str(), &raw, size, "height", size, "size", VIPS_SIZE_DOWN, nullptr) !=
      0) {
    error = path + ": " + vips_problem();
    return false;
  }
  Image image(raw);
  // Whatever the file holds (grey, CMYK, 16 bits, alpha), three bytes of
  // sRGB a pixel. Each step's result replaces the image it was made from.
  VipsImage* next = nullptr;
  const auto took = [&](int result) {
    if (result != 0) {
      error = path + ": " + vips_problem();
      return false;
    }
    image.reset(next);
    next = nullptr;
    return true;
  };
  if (!took(vips_colourspace(image.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr))) return false;
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int flattened = vips_flatten(image.get(), &next, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (!took(flattened)) return false;
  }
  if (vips_image_get_bands(image.get()) > 3 &&
      !took(vips_extract_band(image.get(), &next, 0, "n", 3, nullptr)))
    return false;
  if (!took(vips_cast_uchar(image.get(), &next, nullptr))) return false;
  std::size_t bytes = 0;
  void* memory = vips_image_write_to_memory(image.get(), &bytes);
  if (memory == nullptr) {
    error = path + ": " + vips_problem();
    return false;
  }
  const auto* first = static_cast<const unsigned char*>(memory);
  out.width = vips_image_get_width(image.get());
  out.height = vips_image_get_height(image.get());
  out.rgb.assign(first, first + bytes);
  g_free(memory);
  if (out.rgb.size() != static_cast<std::size_t>(out.width) * out.height * 3) {
    error = path + ": not three bands";
    out = {};
    return false;
  }
  return true;
}

void end_image_thread() { vips_thread_shutdown(); }

}  // namespace quillaby::site
