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
inline constexpr int kImageCallsVersion = 1;

struct ImageCalls {
  int version = kImageCallsVersion;
  void (*make_images)(std::vector<ImageJob>& jobs, int threads,
                      const std::function<bool()>& stop) = nullptr;
  bool (*image_size)(const std::string& path, int& width, int& height) = nullptr;
};

// The module's file name, and the function it exports by that name.
inline constexpr const char* kImageModule = "quillaby-images.so";
inline constexpr const char* kImageCallsEntry = "quillaby_image_calls";

}  // namespace quillaby::site
