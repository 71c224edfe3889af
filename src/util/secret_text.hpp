#pragma once
// A password, passphrase or login proof in memory. Its storage is overwritten with zeros when it
// is released, and text handed in is wiped in its source as it is taken over. Move
// only; the empty secret is a valid value (a key without passphrase).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace util {

class Secret {
 public:
  Secret() = default;
  // Takes the text over and wipes `text`'s whole buffer (it is left empty).
  explicit Secret(std::string&& text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::string_view view() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }

 private:
  void wipe();
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites a string's whole buffer (its capacity, not only its size) with zeros
// and empties it.
void wipe_string(std::string& text);

// Overwrites 64 KiB of the calling thread's stack beneath the caller's frame with zeros:
// what the calls it has made left there (a parser's buffers around a password) is gone.
void wipe_stack_below();

}  // namespace util
