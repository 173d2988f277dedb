#pragma once
// The benchmark drivers' one kind of option: "--name N", a whole number.
#include <cstdlib>
#include <string>

namespace quillaby::bench {

// The number after `name` on the command line, or `fallback`.
inline long long option(int argc, char** argv, const std::string& name, long long fallback) {
  for (int k = 1; k + 1 < argc; ++k)
    if (argv[k] == name) return std::atoll(argv[k + 1]);
  return fallback;
}

}  // namespace quillaby::bench
