#pragma once
// The site's images, made locally from the saved files with libvips
// (shrink-on-load, so a large JPEG is decoded at a fraction of its size):
// thumbnails and display images, several at once on a bounded set of
// lanes, each lane with a child process of its own when there are enough
// images (libvips' threads share its locks; its processes do not).
#include <functional>
#include <string>
#include <vector>

namespace quillaby::site {

struct ImageJob {
  std::string source;  // a saved file
  std::string target;  // the JPEG to write (through a temporary beside it)
  int size = 240;      // the longest side, in pixels
  // Set when done: the source's own size in pixels.
  int width = 0, height = 0;
  bool ok = false;
  std::string error;
};

// Makes every job's image on up to `threads` lanes (0: one per core, at
// most 8). Failures are left in each job's `error`; none throws. `stop`
// is asked between jobs. No child outlives the call.
void make_images(std::vector<ImageJob>& jobs, int threads, const std::function<bool()>& stop);

// The pixel size of an image file from its header only; false when it cannot
// be read.
bool image_size(const std::string& path, int& width, int& height);

// A saved image decoded small, for a window to show: `rgb` holds `height`
// rows of `width` pixels, three bytes each (sRGB, alpha flattened on white).
struct SmallImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Decodes `path` to at most `size` pixels on its longest side, never larger
// than the file's own (shrink-on-load: a large JPEG is read at a fraction of
// its size). False, with `error` set, when it cannot be read.
bool decode_small(const std::string& path, int size, SmallImage& out, std::string& error);

// A thread of the caller's own that decoded images ends: libvips frees what
// it kept for that thread.
void end_image_thread();

}  // namespace quillaby::site
