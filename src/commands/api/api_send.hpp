#pragma once
// Sending one API request and cancelling it by the id the interface chose.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "commands/api/api_types.hpp"
#include "platform/runtime.hpp"
#include "util/result.hpp"

namespace state {
class AppState;
}

namespace commands {

inline constexpr std::size_t kMaxApiRequestIdBytes = 100;

// Validates, builds, sends and reads one request. Knows nothing of the cancel registry;
// abandoning the coroutine (cancellation under `||`) stops the exchange and drops its
// connection. File reads run on the runtime's blocking pool; the exchange runs on the
// I/O reactor, on the calling task's thread.
boost::asio::awaitable<util::Result<ApiResponseOutput>> send_api_request_inner(platform::Runtime& runtime,
                                                                               ApiRequestInput input);

// The command: registers `request_id` (an earlier request under the same id is
// cancelled), races the pipeline against the cancel signal, unregisters.
boost::asio::awaitable<util::Result<ApiResponseOutput>> send_api_request(state::AppState& state,
                                                                         platform::Runtime& runtime,
                                                                         ApiRequestInput input, std::string request_id);

// Fires and removes the registration of `request_id`, if any.
boost::asio::awaitable<void> cancel_api_request(state::AppState& state, std::string request_id);

}  // namespace commands
