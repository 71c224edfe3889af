#pragma once
// The ordered event channel of a session. Every event carries the session's next
// sequence number (the first is 1); several tasks emit for one session and share
// its counter, so numbers are unique and increasing but may arrive out of order.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell.hpp"
#include "ssh/commands/ssh_error.hpp"
#include "ssh/known_hosts/trust_registry.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/session/transport_error.hpp"

namespace ssh::commands {

namespace net = boost::asio;
using known_hosts::HostOwner;

using SequenceCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline SequenceCounter make_sequence_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

struct StateEvent {
  session::SessionState state;
};
struct HostChallengeEvent {
  known_hosts::HostChallenge challenge;
};
// A chunk of terminal output; its bytes reach the page as Base64 text (standard
// alphabet, padded) under "bytes", a third larger than the bytes where an array of
// integers was up to four times larger.
struct OutputEvent {
  std::vector<std::uint8_t> bytes;
};
struct FailureEvent {
  std::string code;
  std::string context;
};
using TerminalPayload = std::variant<StateEvent, HostChallengeEvent, OutputEvent, FailureEvent>;

struct TerminalEvent {
  util::Uuid session_id;
  std::uint64_t sequence = 0;
  TerminalPayload payload;
  // {"session_id", "sequence", "kind", then the kind's own keys}
  util::Json to_json() const;
  // util::dump_compact(to_json()), written straight from the bytes for "output".
  std::string to_text() const;
};

// Sends the event, "output" as text (see Channel::send_text); false when the channel
// is gone.
bool send_terminal_event(platform::Channel& channel, const TerminalEvent& event);

// Takes the next number (never given back) and sends the event; the number it
// carried, or {"config", "SSH 终端窗口已关闭"} when the channel is gone.
SshResult<std::uint64_t> emit_terminal(platform::Channel& channel, const SequenceCounter& counter,
                                       const util::Uuid& session_id, TerminalPayload payload);

// Moves the session in the registry, then announces the state (also when it was
// already in it). A refused move sends nothing and answers {"config", its text}.
net::awaitable<SshResult<>> emit_session_state(session::SessionRegistry registry, platform::ChannelPtr channel,
                                               SequenceCounter counter, HostOwner owner, util::Uuid session_id,
                                               session::SessionState state);

// Ends the session "closed" and announces it; refusals and a closed channel are
// ignored, so the session still reaches its final state when nobody listens.
net::awaitable<void> finish_closed(session::SessionRegistry registry, platform::ChannelPtr channel,
                                   SequenceCounter counter, HostOwner owner, util::Uuid session_id);

// A failure after a requested disconnect is an orderly close; otherwise sends the
// "failure" event, ends the session "failed" and announces it.
net::awaitable<void> finish_failed(session::SessionRegistry registry, platform::ChannelPtr channel,
                                   SequenceCounter counter, HostOwner owner, util::Uuid session_id,
                                   session::SessionTransportError failure);

// For the file commands: the caller's session must be "connected"; another state
// is {"wrong_session", "传输任务属于另一个 SSH 会话"}.
net::awaitable<SshResult<>> require_connected_session(session::SessionRegistry registry, HostOwner owner,
                                                      util::Uuid session_id);

}  // namespace ssh::commands
