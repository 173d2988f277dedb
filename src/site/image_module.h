#pragma once
// The site's images are made by a module of their own (quillaby-images.so),
// loaded the first time an image is made. libvips brings some sixty shared
// libraries with it; linked into the programs, loading them at every start
// cost each run of the command line more than a short search takes. The
// module holds images.cpp; the programs reach it through this table.
#include <functional>
#include <vector>

#include "site/images.h"

namespace quillaby::site {

// Raised whenever the table or ImageJob changes: a module from another build
// is not used.
inline constexpr int kImageCallsVersion = 2;

struct ImageCalls {
  int version = kImageCallsVersion;
  void (*make_images)(std::vector<ImageJob>& jobs, int threads,
                      const std::function<bool()>& stop) = nullptr;
  bool (*image_size)(const std::string& path, int& width, int& height) = nullptr;
  bool (*decode_small)(const std::string& path, int size, SmallImage& out,
                       std::string& error) = nullptr;
  void (*end_image_thread)() = nullptr;
  int (*serve_image_jobs)(int fd) = nullptr;
};

// A lane of make_images hands its jobs to a child: the same program started
// again with this variable naming the child's end of a socket. The program's
// side (image_loader.cpp) sees it before main, loads the module and has it
// serve the jobs, then ends: the child never reaches main.
inline constexpr const char* kImageMakerVariable = "QUILLABY_IMAGE_MAKER";

// The child's whole life: jobs from `fd` until the parent closes it; what
// the child exits with.
int serve_image_jobs(int fd);

// The module's file name, and the function it exports by that name.
inline constexpr const char* kImageModule = "quillaby-images.so";
inline constexpr const char* kImageCallsEntry = "quillaby_image_calls";

}  // namespace quillaby::site
