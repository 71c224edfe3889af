#pragma once
// A libcurl connection cache (one multi handle) whose transfers run on the runtime's I/O
// reactor: libcurl's socket and timer callbacks become waits on the awaiting task's own
// executor, so a transfer blocks no thread and never leaves the task's thread.
//
// A lane runs one transfer at a time and is not thread-safe: a request borrows it, runs
// its transfer and hands it back, with the connections it keeps open, for the next one.
// On a worker of the runtime the sockets of those connections stay registered with the
// worker's event loop (the lane's home) between transfers, so a request that reuses a
// connection costs the reactor nothing; a transfer on another loop moves the lane there.
// A lane must let go of its home before that loop goes (http/lane_pool sees to it for
// idle lanes). Transfers on any other executor register for their own length only.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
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
  // Null when libcurl cannot make its handles. `max_connections` bounds the open
  // connections the lane keeps between transfers.
  static std::unique_ptr<Lane> make(long max_connections);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The lane's own easy handle with every option back at libcurl's default, for the
  // next transfer: one handle serves all of them, keeping what libcurl caches on it
  // (TLS sessions) without the cost of a new one each time. Owned by the lane; the
  // options a transfer set stay on it until the next call.
  CURL* reset_easy();

  // Runs `easy` until its transfer ends. It sets the socket open and close callbacks
  // (CURLOPT_OPENSOCKETFUNCTION, CURLOPT_CLOSESOCKETFUNCTION) itself: callers leave
  // them. Cancelling the awaiting operation (the loser of `a || b`) ends it at once with
  // `cancelled` set and its connection dropped; nothing is thrown. `easy` has left the
  // lane when this returns.
  // REQUIRES: no other transfer runs on this lane.
  net::awaitable<TransferEnd> run(CURL* easy);

  // The event loop the lane keeps sockets registered with between transfers; null when
  // none.
  net::execution_context* home() const;
  // Lets go of every registration kept with the home loop; the connections stay.
  // REQUIRES: no transfer runs; the home loop is still there.
  void leave_home();

  struct Impl;

 private:
  explicit Lane(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
