/*
 * Serializes terminal events and sends them over a session's channel, numbering each one from the
 * counter the session's tasks share. The state helpers pair a registry update with an
 * announcement. emit_session_state updates the registry first and announces only when that
 * succeeds. The finish helpers ignore refusals from both the registry and the channel, so a
 * session can still end when nobody is listening.
 */
#include "ssh/commands/terminal_events.hpp"

#include "util/base64.hpp"

namespace ssh::commands {

util::Json TerminalEvent::to_json() const {
  util::Json out = util::Json::object();
  out["session_id"] = session_id.to_string();
  out["sequence"] = sequence;
  // The final else branch handles FailureEvent, the only alternative of the variant left after the
  // three checks.
  std::visit(
      [&out](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, StateEvent>) {
          out["kind"] = "state";
          out["state"] = std::string(session::to_string(p.state));
        } else if constexpr (std::is_same_v<P, HostChallengeEvent>) {
          out["kind"] = "host_challenge";
          out["challenge"] = known_hosts::to_json(p.challenge);
        } else if constexpr (std::is_same_v<P, OutputEvent>) {
          out["kind"] = "output";
          out["bytes"] = util::base64_encode(p.bytes.data(), p.bytes.size());
        } else {
          out["kind"] = "failure";
          out["code"] = p.code;
          out["context"] = p.context;
        }
      },
      payload);
  return out;
}

std::string TerminalEvent::to_text() const {
  const auto* output = std::get_if<OutputEvent>(&payload);
  if (!output) return util::dump_compact(to_json());
  // The keys in to_json's order; a chunk's bytes go through no JSON value at all (Base64
  // text needs no escaping) and are encoded in place, into a text sized once.
  std::string text = R"({"session_id":)";
  // The 96 characters cover the fixed keys, the quoted id and the sequence digits. Base64 needs 4
  // characters per started group of 3 bytes: 10 bytes gives (10+2)/3 = 4 groups, which is 16
  // characters.
  text.reserve(96 + 4 * ((output->bytes.size() + 2) / 3));
  // The id goes through a JSON dump so it is quoted exactly as to_json would write it.
  text += util::Json(session_id.to_string()).dump();
  text += R"(,"sequence":)";
  text += std::to_string(sequence);
  text += R"(,"kind":"output","bytes":")";
  util::base64_append(text, output->bytes.data(), output->bytes.size());
  text += "\"}";
  return text;
}

bool send_terminal_event(platform::Channel& channel, const TerminalEvent& event) {
  // Any exception raised while serializing or sending is reported as false, the same as a closed
  // channel.
  try {
    if (std::holds_alternative<OutputEvent>(event.payload)) return channel.send_text(event.to_text());
    return channel.send(event.to_json());
  } catch (const std::exception&) {
    return false;
  }
}

SshResult<std::uint64_t> emit_terminal(platform::Channel& channel, const SequenceCounter& counter,
                                       const util::Uuid& session_id, TerminalPayload payload) {
  // fetch_add returns the previous value, so a counter at 0 yields sequence 1 and is left at 1.
  // The number is used up even if the send fails, which can leave gaps.
  const std::uint64_t sequence = counter->fetch_add(1) + 1;
  TerminalEvent event{session_id, sequence, std::move(payload)};
  if (!send_terminal_event(channel, event)) return util::err(SshError::config("SSH 终端窗口已关闭"));
  return sequence;
}

net::awaitable<SshResult<>> emit_session_state(session::SessionRegistry registry, platform::ChannelPtr channel,
                                               SequenceCounter counter, HostOwner owner, util::Uuid session_id,
                                               session::SessionState state) {
  // A refused move returns before anything is sent or numbered.
  auto moved = co_await registry.set_state(owner, session_id, state);
  if (!moved) co_return util::err(SshError::session(moved.error()));
  auto sent = emit_terminal(*channel, counter, session_id, StateEvent{state});
  if (!sent) co_return util::err(std::move(sent).error());
  co_return SshResult<>{};
}

net::awaitable<void> finish_closed(session::SessionRegistry registry, platform::ChannelPtr channel,
                                   SequenceCounter counter, HostOwner owner, util::Uuid session_id) {
  (void)co_await registry.finish(owner, session_id, session::SessionState::kClosed);
  (void)emit_terminal(*channel, counter, session_id, StateEvent{session::SessionState::kClosed});
}

net::awaitable<void> finish_failed(session::SessionRegistry registry, platform::ChannelPtr channel,
                                   SequenceCounter counter, HostOwner owner, util::Uuid session_id,
                                   session::SessionTransportError failure) {
  // If the status lookup fails, the session is not treated as disconnecting and takes the failure
  // path.
  auto state = co_await registry.status(owner, session_id);
  if (state && *state == session::SessionState::kDisconnecting) {
    // A disconnect was requested, so the session ends closed and no failure event is sent.
    co_await finish_closed(std::move(registry), std::move(channel), std::move(counter), std::move(owner), session_id);
    co_return;
  }
  (void)emit_terminal(*channel, counter, session_id, FailureEvent{failure.code(), failure.safe_context()});
  (void)co_await registry.finish(owner, session_id, session::SessionState::kFailed);
  (void)emit_terminal(*channel, counter, session_id, StateEvent{session::SessionState::kFailed});
}

net::awaitable<SshResult<>> require_connected_session(session::SessionRegistry registry, HostOwner owner,
                                                      util::Uuid session_id) {
  auto state = co_await registry.status(owner, session_id);
  if (!state) co_return util::err(SshError::session(state.error()));
  // Only the connected state passes; every other state answers "wrong_session".
  if (*state == session::SessionState::kConnected) co_return SshResult<>{};
  co_return util::err(SshError{"wrong_session", "传输任务属于另一个 SSH 会话", std::nullopt});
}

}  // namespace ssh::commands
