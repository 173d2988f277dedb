#include "site/images.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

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
  const std::string part = job.target + ".part";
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

}  // namespace

void make_images(std::vector<ImageJob>& jobs, int threads, const std::function<bool()>& stop) {
  if (jobs.empty()) return;
  start_vips();
  if (threads <= 0)
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  threads = std::min<int>(threads, static_cast<int>(jobs.size()));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < jobs.size();) {
      if (stop && stop()) return;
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
