#pragma once
// A libcurl connection cache (one multi handle) whose transfers run on the runtime's I/O
// reactor: libcurl's socket and timer callbacks become waits on the awaiting task's own
// executor, so a transfer blocks no thread and never leaves the task's thread.
//
// A lane runs one transfer at a time and is not thread-safe: a request borrows it, runs
// its transfer and hands it back, with the connections it keeps open, for the next one.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace http {

namespace net = boost::asio;

struct TransferEnd {
  bool cancelled = false;
  std::optional<std::string> multi_error;  // the multi interface itself failed
  std::optional<CURLcode> result;          // nullopt: no result was reported
  long os_errno = 0;                       // CURLINFO_OS_ERRNO, read before the handle left the lane
};

class Lane {
 public:
  // Null when libcurl cannot make a multi handle. `max_connections` bounds the open
  // connections the lane keeps between transfers.
  static std::unique_ptr<Lane> make(long max_connections);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs `easy` until its transfer ends. Cancelling the awaiting operation (the loser of
  // `a || b`) ends it at once with `cancelled` set and its connection dropped; nothing
  // is thrown. `easy` has left the lane when this returns.
  // REQUIRES: the caller's executor runs on one thread at a time (a worker of the
  // runtime, a strand); no other transfer runs on
  // this lane.
  net::awaitable<TransferEnd> run(CURL* easy);

  struct Impl;

 private:
  explicit Lane(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
