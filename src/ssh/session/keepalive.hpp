#pragma once
// How an established connection is kept checked: after `interval` without any packet
// from the server one keep-alive request that expects a reply goes out; when the
// interval passes again after `limit` unanswered requests, the server is given up.

#include <chrono>

namespace ssh::session {

struct KeepAlivePolicy {
  std::chrono::milliseconds interval{30000};
  unsigned limit = 3;
};

}  // namespace ssh::session
