#pragma once
// The life of an interactive SSH session: its seven states, which moves between them
// are allowed, and the registry's refusals.

#include <optional>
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
std::optional<SessionState> parse_state(std::string_view text);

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
