// What the fuzz targets share. Each defines `fuzzOne`, which states what must hold for any bytes at all.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Unlike assert, holds in every kind of build.
#define REQUIRE(...) ((__VA_ARGS__) ? void() : ::parlivox::broken(#__VA_ARGS__, __FILE__, __LINE__))

namespace parlivox {

void fuzzOne(std::string_view input);

[[noreturn]] inline void broken(const char* property, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, property);
  std::abort();
}

}  // namespace parlivox
