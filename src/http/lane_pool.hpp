#pragma once
// Idle lanes, kept with the event loop they last ran on for the next request made on
// that loop. A lane keeps its connections' sockets registered with that loop (see
// http/lane), so it only ever goes to requests on the same loop, and it is closed,
// with its connections, when the loop shuts down. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "http/lane.hpp"

namespace http {

// An idle lane kept on `ex`'s event loop; null when none is.
std::unique_ptr<Lane> take_idle_lane(const net::any_io_executor& ex);

// Keeps `lane` for a later request on `ex`'s event loop; closes it when `max` lanes are
// kept there already.
void keep_idle_lane(const net::any_io_executor& ex, std::unique_ptr<Lane> lane, std::size_t max);

}  // namespace http
