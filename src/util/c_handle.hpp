#pragma once
// Ownership of C handles: `std::unique_ptr<T, util::CFree<&free_fn>>` frees the handle
// with the library's own function, exactly once.

#include <memory>

namespace util {

template <auto Free>
struct CFree {
  void operator()(auto* p) const noexcept { Free(p); }
};

}  // namespace util
