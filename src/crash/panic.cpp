/*
 * Keeps one process-wide panic hook behind a mutex, starting as default_hook. panic, report and
 * the terminate handler all pass through run_hook; only report returns, while the other two abort
 * after the hook.
 */
#include "crash/panic.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>

namespace crash {
namespace {

// Process-wide by nature, like the hook of any panic mechanism.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

void run_hook(std::string_view message, std::string_view location) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // The hook is copied under the lock and called outside it, so a hook that calls take_hook or
    // set_hook does not deadlock on the non-recursive mutex.
    hook = hook_slot();
  }
  if (hook) hook(message, location);
}

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

}  // namespace

void default_hook(std::string_view message, std::string_view location) {
  std::string line =
      "thread '" + thread_name() + "' panicked at " + std::string(location) + ":\n" + std::string(message) + "\n";
  std::cerr << line << std::flush;
}

PanicHook take_hook() {
  std::lock_guard lock(hook_mutex());
  // Returns a copy and leaves the hook installed; install_panic_hook pairs it with set_hook.
  return hook_slot();
}

void set_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

std::string location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

void panic(std::string_view message, std::source_location where) {
  run_hook(message.empty() ? kDefaultReason : message, location_text(where));
  std::abort();
}

void report(std::string_view message, std::string_view location) {
  run_hook(message.empty() ? kDefaultReason : message, location);
}

void install_terminate_handler() {
  std::set_terminate([] {
    std::string message(kDefaultReason);
    // An exception not derived from std::exception keeps the default reason.
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
      }
    }
    run_hook(message, "std::terminate:0");
    std::abort();
  });
}

}  // namespace crash
