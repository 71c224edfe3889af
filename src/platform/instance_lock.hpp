#pragma once
// One running instance per data folder. The running instance holds an exclusive flock on
// "kavo-velto.lock" in the folder (the kernel drops it when the process ends, however it
// ends) and listens on a Unix socket beside it; a second start hands its request over
// through that socket and exits, so two processes never write the same files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace platform {

// What a second start of the desktop application asks of the running one.
inline constexpr std::string_view kShowMainWindow = "show";

// A process's claim on a data folder, held until the object (or the process) goes.
// Move-only; thread-compatible.
class InstanceLock {
 public:
  // The claim, nullopt when another process holds it, or an error text when the lock
  // file cannot be opened. REQUIRES: `data_dir` exists.
  static util::Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& data_dir);

 private:
  explicit InstanceLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// The socket a running instance listens on: in the data folder, or under
// $XDG_RUNTIME_DIR when the folder's path is too long for a socket address.
std::filesystem::path hand_over_socket(const std::filesystem::path& data_dir);

// Sends `request` (one line, no line feed) to the instance running on `data_dir` and
// waits for its acknowledgement; gives up after five seconds (the running instance may
// still be starting its listener).
util::Status hand_over(const std::filesystem::path& data_dir, std::string_view request);

// The running instance's side of hand_over. `on_request` runs on the listener's own
// thread with each request line; it must not block (post the work elsewhere). Only the
// holder of the InstanceLock may listen: a stale socket is replaced. Stops and joins its
// thread when destroyed.
class HandOverListener {
 public:
  using OnRequest = std::function<void(std::string_view request)>;
  static util::Result<std::unique_ptr<HandOverListener>> start(const std::filesystem::path& data_dir,
                                                               OnRequest on_request);
  ~HandOverListener();
  HandOverListener(const HandOverListener&) = delete;
  HandOverListener& operator=(const HandOverListener&) = delete;

 private:
  HandOverListener(util::UniqueFd listening, std::filesystem::path path, OnRequest on_request);
  void serve();

  util::UniqueFd listening_;
  util::UniqueFd wake_read_, wake_write_;  // a byte written here ends serve()
  std::filesystem::path path_;
  OnRequest on_request_;
  std::thread thread_;
};

}  // namespace platform
