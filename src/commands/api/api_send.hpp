#pragma once
// Sending one API request and cancelling it by the id the interface chose.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "commands/api/api_types.hpp"
#include "platform/one_shot.hpp"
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

// A request's place in the cancel registry: the receiving end of its cancel signal, or
// nothing when its id was refused. One that is dropped untaken (the call's arguments were
// refused, or its task never ran) takes its entry out of the registry. Move-only.
class ApiReservation {
 public:
  using Receiver = platform::OneShot<std::monostate>::Receiver;
  ApiReservation() = default;
  ApiReservation(state::AppState& state, std::string request_id, Receiver cancel);
  ApiReservation(ApiReservation&& other) noexcept;
  ApiReservation& operator=(ApiReservation&&) = delete;
  ~ApiReservation();

  // The cancel signal's receiving end; the caller unregisters when it is done with it.
  std::optional<Receiver> take();

 private:
  state::AppState* state_ = nullptr;
  std::string request_id_;
  std::optional<Receiver> cancel_;
};

// Registers `request_id` in the cancel registry (an earlier request under the same id is
// cancelled). Called when the command is dispatched, before its task starts, so that a
// cancel sent right behind the request finds it. Nothing is registered for an id that
// `send_api_request` refuses. Any thread; never waits beyond the registry's lock.
ApiReservation reserve_api_request(state::AppState& state, const std::string& request_id);

// The command: checks the id, races the pipeline against the reservation's cancel
// signal, unregisters.
boost::asio::awaitable<util::Result<ApiResponseOutput>> send_api_request(state::AppState& state,
                                                                         platform::Runtime& runtime,
                                                                         ApiRequestInput input, std::string request_id,
                                                                         ApiReservation reservation);

// Fires and removes the registration of `request_id`, if any. Any thread.
void cancel_api_request(state::AppState& state, const std::string& request_id);

}  // namespace commands
