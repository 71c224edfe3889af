#include "util/secret_text.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace util {

void wipe_string(std::string& text) {
  // OPENSSL_cleanse cannot be optimised away like a plain memset before a free.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

Secret::Secret(std::string&& text) : data_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
  std::memcpy(data_.get(), text.data(), text.size());
  wipe_string(text);
}

Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  if (data_) OPENSSL_cleanse(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

__attribute__((noinline)) void wipe_stack_below() {
  unsigned char area[64 * 1024];
  OPENSSL_cleanse(area, sizeof area);
  // Keeps the area (and so the wipe) from being optimised away.
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace util
