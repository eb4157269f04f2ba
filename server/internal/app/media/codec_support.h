// What the PNG and JPEG codecs share in order to call their C libraries safely.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace parlivox {

// Runs `steps`, and says whether they finished or the library jumped to `escape`. The jump skips destructors, so
// nothing that needs one may be created inside `steps`.
template <class Steps>
bool survives(std::jmp_buf& escape, const Steps& steps) {
  if (setjmp(escape) != 0) return false;
  steps();
  return true;
}

// A C stream that writes to memory.
class MemoryStream {
 public:
  MemoryStream() : stream_(::open_memstream(&bytes_, &size_)) {
    if (stream_ == nullptr) throw std::bad_alloc();
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() {
    std::fclose(stream_);
    std::free(bytes_);
  }

  std::FILE* get() const { return stream_; }

  std::string written() {
    if (std::fflush(stream_) != 0) throw std::bad_alloc();
    return {bytes_, size_};
  }

 private:
  char* bytes_ = nullptr;
  size_t size_ = 0;
  std::FILE* stream_;
};

}  // namespace parlivox
