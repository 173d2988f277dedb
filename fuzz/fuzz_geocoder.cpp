/*
 * Passes each libFuzzer input unchanged to the coordinate-extraction target.
 */
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillaby::fuzz::geocoder(data, size);
  return 0;
}
