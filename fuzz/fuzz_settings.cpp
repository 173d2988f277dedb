/*
 * Passes each libFuzzer input unchanged to the settings-reading target.
 */
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillaby::fuzz::settings(data, size);
  return 0;
}
