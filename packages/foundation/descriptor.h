// An owned file descriptor.
#pragma once

#include <utility>

#include <unistd.h>

namespace parlivox {

// Moving is the only way to hand a descriptor on, because the declared move constructor removes
// copying.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int number) : number_(number) {}
  Descriptor(Descriptor&& other) noexcept : number_(other.release()) {}
  // `other` leaves with the former number, and its destructor closes it. Assigning a descriptor to
  // itself keeps it open.
  Descriptor& operator=(Descriptor other) noexcept {
    std::swap(number_, other.number_);
    return *this;
  }
  ~Descriptor() {
    if (number_ >= 0) ::close(number_);
  }

  explicit operator bool() const { return number_ >= 0; }
  int get() const { return number_; }
  int release() { return std::exchange(number_, -1); }

 private:
  int number_ = -1;
};

}  // namespace parlivox
