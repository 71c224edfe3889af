#pragma once
// One HTTP exchange on its own libcurl handles (no connection is shared between
// exchanges), run on the I/O reactor from the calling task.
//
// The exchange ends in one of three ways, which the account-server operations map to
// their own texts:
//   - no final answer head arrived (resolution, connection, TLS, time limit, a
//     redirect that could not be followed): `head` is false;
//   - a final head arrived with a status whose body is not wanted: `head` is true and
//     the body was never read (the connection is dropped at the end of the head);
//   - a final head arrived and its body was read: `complete` tells whether the whole
//     body arrived within the time limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/secret.hpp"

namespace http {

// The largest answer body an exchange reads: far above any real answer, low enough
// that a broken or hostile server cannot make the process grow without end.
inline constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;

struct Exchange {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::optional<std::string> json_body;      // sent with content type application/json
  // A body that holds a password or a login proof, sent as json_body is (which must be
  // unset then). libcurl reads it where it is, so the only copy is the one wiped when the
  // last holder lets it go.
  std::shared_ptr<const util::Secret> secret_body;
  std::optional<std::string> authorization;  // the header's whole value
  std::chrono::milliseconds time_limit{0};   // whole exchange; 0 = none
  // Ends an exchange that moves no byte either way (connecting included) for this
  // long, however long it has run; 0 = none. Whole seconds, at least one.
  std::chrono::milliseconds stall_limit{0};
  std::size_t max_body = kMaxAnswerBytes;  // a longer body ends the exchange incomplete
  bool follow_redirects = false;             // at most 10
  bool https_redirects_only = false;         // refuse a redirect to plain http
  // Stop at the final head whatever its status (the body is never read).
  bool head_only = false;
  // Statuses outside 200..299 whose body is read anyway (429 for send_code).
  std::function<bool(long status)> read_body_of;
};

struct Answer {
  bool head = false;      // a final answer head arrived
  long status = 0;        // its status (valid when head)
  bool complete = false;  // the body was read to its end
  std::string body;
  std::string failure;  // libcurl's description when the exchange failed
};

// Never throws for network trouble; a libcurl handle that cannot be made answers
// nullopt. Cancelling the awaiting task ends the exchange at once, as one without an
// answer head.
boost::asio::awaitable<std::optional<Answer>> perform(Exchange exchange);

}  // namespace http
