#pragma once
// The fuzzed entry points. Each takes arbitrary bytes and must neither crash
// nor leak nor hang; expected failures (our exceptions) are fine. The
// libFuzzer programs call them, and the test suite replays every input that
// once crashed one of them (tests/fuzz_regressions/<target>/).
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillaby::fuzz {

void answer(const uint8_t* data, size_t size);    // unwrap, parse, read each photo
void settings(const uint8_t* data, size_t size);  // the settings reader
void intake(const uint8_t* data, size_t size);    // url_fix, percent, address test
void geocoder(const uint8_t* data, size_t size);  // coordinates from an answer

// By name ("answer", "settings", "intake", "geocoder"); false if unknown.
bool run(const std::string& target, const uint8_t* data, size_t size);

}  // namespace quillaby::fuzz
