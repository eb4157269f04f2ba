/*
 * Hands each input that libFuzzer makes to the linked `fuzzOne`.
 */
#include <cstdint>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parlivox::fuzzOne({reinterpret_cast<const char*>(data), size});
  return 0;
}
