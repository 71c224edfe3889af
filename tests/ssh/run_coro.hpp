#pragma once
// Runs coroutines to completion on a private single-threaded io_context, so a test
// can drive several tasks that interleave at their waits.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

// GCC 12 pairs Asio's inlined coroutine-frame allocation (aligned_alloc) with the
// frame's operator delete and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ASSERT_* cannot leave a coroutine; this can.
#define CO_ASSERT_TRUE(cond)      \
  do {                            \
    bool ok_ = bool(cond);        \
    EXPECT_TRUE(ok_) << #cond;    \
    if (!ok_) co_return;          \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace ssh::testing_support {

namespace net = boost::asio;

template <class T>
T run(net::awaitable<T> task) {
  net::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(net::awaitable<void> task) {
  net::io_context io;
  std::exception_ptr failure;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ssh::testing_support
