#pragma once
// The idle lanes of one client, for its later requests. A request takes a lane whose
// sockets are registered with the request's own event loop when there is one, any other
// otherwise (which then moves to the request's loop), so a request reuses a kept
// connection whichever worker it runs on. When an event loop shuts down, the lanes kept
// here let go of it. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "http/lane.hpp"

namespace http {

class LanePool {
 public:
  // Keeps at most `max_idle` lanes; more are closed when handed back.
  explicit LanePool(std::size_t max_idle);
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  // An idle lane for a request on `ex`, preferably one at home on its loop; null when
  // none is kept.
  std::unique_ptr<Lane> take(const net::any_io_executor& ex);
  // Keeps `lane` for a later request, or closes it.
  // REQUIRES: on the lane's home loop, when it has one.
  void keep(std::unique_ptr<Lane> lane);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
