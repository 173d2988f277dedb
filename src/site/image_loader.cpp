// The site's images for the programs: the module's calls, loaded once; and
// the start of a child that makes a lane's images (see image_module.h).
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "core/install_paths.h"
#include "core/text.h"
#include "site/image_module.h"

namespace quillaby::site {

namespace {

namespace fs = std::filesystem;

struct Loaded {
  const ImageCalls* calls = nullptr;
  std::string problem;  // why there are none
};

// The build tree keeps the module beside the programs, and its test programs
// one folder below them; an installed one keeps it in the private folder.
// Only there: a bare name would have the loader search the library path.
std::string module_path() {
  const std::string program = program_folder();
  if (program.empty()) return "";
  for (const fs::path& at :
       {fs::path(program) / kImageModule, fs::path(installed_tool_folder()) / kImageModule,
        fs::path(program) / ".." / kImageModule}) {
    std::error_code ec;
    if (fs::exists(at, ec)) return at.lexically_normal().string();
  }
  return "";
}

Loaded load() {
  Loaded out;
  const std::string path = module_path();
  if (path.empty()) {
    out.problem = std::string(kImageModule) + " is neither beside the program nor in " +
                  installed_tool_folder();
    return out;
  }
  // Never closed: libvips stays loaded for the rest of the run anyway.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    out.problem = path + " cannot be loaded: " + (why != nullptr ? why : "unknown");
    return out;
  }
  using Entry = const ImageCalls* (*)();
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, kImageCallsEntry));
  const ImageCalls* calls = entry != nullptr ? entry() : nullptr;
  if (calls == nullptr || calls->version != kImageCallsVersion) {
    out.problem = path + " is not the module of this build";
    return out;
  }
  out.calls = calls;
  return out;
}

// Set once the module is loaded, for the calls that need it only then.
std::atomic<const ImageCalls*> ready{nullptr};

const Loaded& loaded() {
  static std::once_flag once;
  static Loaded l;
  std::call_once(once, [] {
    l = load();
    ready.store(l.calls);
  });
  return l;
}

// Runs before main in every program that makes images. Only a child started
// by a lane of make_images has the variable; it serves the lane's jobs with
// the module and ends here, never reaching main. Without the module it ends
// at once, and the lane's jobs fail as a child gone away.
[[gnu::constructor]] void serve_as_image_maker() {
  const char* fd = std::getenv(kImageMakerVariable);
  if (fd == nullptr) return;
  ::unsetenv(kImageMakerVariable);
  const auto number = parse_whole(fd);
  const ImageCalls* calls = number ? loaded().calls : nullptr;
  std::_Exit(calls != nullptr ? calls->serve_image_jobs(static_cast<int>(*number)) : 1);
}

}  // namespace

void make_images(std::vector<ImageJob>& jobs, int threads, const std::function<bool()>& stop) {
  if (jobs.empty()) return;
  const Loaded& l = loaded();
  if (l.calls != nullptr) return l.calls->make_images(jobs, threads, stop);
  for (ImageJob& job : jobs) job.error = job.source + ": " + l.problem;
}

bool image_size(const std::string& path, int& width, int& height) {
  const Loaded& l = loaded();
  return l.calls != nullptr && l.calls->image_size(path, width, height);
}

bool decode_small(const std::string& path, int size, SmallImage& out, std::string& error) {
  const Loaded& l = loaded();
  if (l.calls != nullptr) return l.calls->decode_small(path, size, out, error);
  error = path + ": " + l.problem;
  return false;
}

// A thread that decoded nothing has nothing kept: the module is not loaded
// for it.
void end_image_thread() {
  if (const ImageCalls* calls = ready.load()) calls->end_image_thread();
}

}  // namespace quillaby::site
