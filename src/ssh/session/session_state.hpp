#pragma once
// The life of an interactive SSH session: its seven states, which moves between them
// are allowed, and the registry's refusals.

#include <cstdint>
#include <string_view>

namespace ssh::session {

enum class SessionState {
  kConnecting,
  kAwaitingHostConfirmation,
  kAuthenticating,
  kConnected,
  kDisconnecting,
  kClosed,
  kFailed,
};

std::string_view to_string(SessionState state);  // "connecting", ...

// The terminal sizes a session accepts, when it opens and on every resize.
inline constexpr std::uint32_t kMinCols = 2, kMaxCols = 500, kMinRows = 1, kMaxRows = 200;
inline bool valid_size(std::uint32_t cols, std::uint32_t rows) {
  return cols >= kMinCols && cols <= kMaxCols && rows >= kMinRows && rows <= kMaxRows;
}

// "closed" and "failed" are final; every other state is active.
inline bool is_final(SessionState s) { return s == SessionState::kClosed || s == SessionState::kFailed; }

enum class Transition { kSame, kAllowed, kRefused };
// The one transition table of `set_state`: "connected" only from "authenticating",
// "closed" only from "connected" and "disconnecting", "failed" from every active
// state, nothing out of a final state.
Transition transition(SessionState from, SessionState to);

enum class SessionError {
  TooManySessions,
  NotFound,
  WrongOwner,
  InvalidState,
  InputTooLarge,
  QueueFull,
  Closed,
  OutputPending,
  StaleAcknowledgement,
};

std::string_view text(SessionError error);

}  // namespace ssh::session
