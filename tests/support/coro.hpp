#pragma once
// Runs a coroutine to its end and answers its value: on a private single-threaded
// io_context (tasks that interleave at their waits, deterministically), or on a
// runtime's strand. A task still running after the time limit fails the test and
// throws, which ends the test where it stands.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/runtime.hpp"

// GCC 12 pairs Asio's inlined coroutine-frame allocation (aligned_alloc) with the
// frame's operator delete and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ASSERT_* cannot leave a coroutine; this can.
#define CO_ASSERT_TRUE(cond)   \
  do {                         \
    bool ok_ = bool(cond);     \
    EXPECT_TRUE(ok_) << #cond; \
    if (!ok_) co_return;       \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace test_support {

inline constexpr std::chrono::milliseconds kTaskTimeout{60000};

namespace detail {

[[noreturn]] inline void task_timed_out(std::chrono::milliseconds timeout) {
  const std::string text = "the task did not finish within " + std::to_string(timeout.count()) + " ms";
  ADD_FAILURE() << text;
  throw std::runtime_error(text);
}

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = kTaskTimeout) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run_for(timeout);
  if (failure) std::rethrow_exception(failure);
  if (!out) detail::task_timed_out(timeout);
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task, std::chrono::milliseconds timeout = kTaskTimeout) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run_for(timeout);
  if (failure) std::rethrow_exception(failure);
  if (!done) detail::task_timed_out(timeout);
}

// On a strand of `runtime`, alongside the application's own tasks.
template <class T>
T run(platform::Runtime& runtime, boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = kTaskTimeout) {
  auto future =
      boost::asio::co_spawn(runtime.new_strand(), detail::optional_of(std::move(task)), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) detail::task_timed_out(timeout);
  return *future.get();
}

}  // namespace test_support
