#pragma once
// The one table of interactive SSH sessions: who owns each, its state, the queue
// through which input reaches its task, the signal that asks the task to stop, and
// the one output chunk waiting for the interface's acknowledgement.
//
// Limits: 10 active sessions in the process, 64 KiB per write, 32 queued commands,
// one unacknowledged output chunk. A session that reached "closed" or "failed" stays
// visible until 100 newer sessions have finished after it.
//
// A cheap, copyable handle; copies share the table. Thread-safe: every operation takes
// the table's fair asynchronous lock for in-memory work only and never waits for the
// network, the interface or a session task while holding it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async_locked.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/doorbell.hpp"
#include "platform/one_shot.hpp"
#include "platform/watch.hpp"
#include "ssh/host_owner.hpp"
#include "ssh/session/session_state.hpp"
#include "util/random.hpp"
#include "util/result.hpp"

namespace ssh::session {

namespace net = boost::asio;
using known_hosts::HostOwner;

inline constexpr std::size_t kMaxActiveSessions = 10;
inline constexpr std::size_t kMaxInputBytes = 65536;
inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr std::size_t kMaxFinishedSessions = 100;

struct WriteCommand {
  std::vector<std::uint8_t> bytes;
};
struct ResizeCommand {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
using SessionCommand = std::variant<WriteCommand, ResizeCommand>;

// What the session task receives from the session start. The registry rings the
// doorbell whenever it changes something the task watches: a queued command, an
// acknowledgement, the cancel signal, a dropped acknowledgement, the entry's removal.
struct SessionReservation {
  platform::BoundedChannel<SessionCommand>::Receiver commands;
  platform::Watch<bool>::Receiver cancel;
  platform::DoorbellPtr doorbell;
};

struct SessionEntry {
  HostOwner owner;
  platform::BoundedChannel<SessionCommand>::Sender commands;
  platform::Watch<bool>::Sender cancel;  // set to true once, never back
  std::optional<std::pair<std::uint64_t, platform::OneShot<std::monostate>::Sender>> pending_ack;
  SessionState state = SessionState::kConnecting;
  platform::DoorbellPtr doorbell;  // the session task's, shared with its reservation
};

struct SessionMap {
  std::map<util::Uuid, SessionEntry> entries;
  std::deque<util::Uuid> finished;  // oldest first
};

template <class T = void>
using SessionResult = util::Result<T, SessionError>;

class SessionRegistry {
 public:
  SessionRegistry() : map_(std::make_shared<platform::AsyncLocked<SessionMap>>()) {}

  // The caller's entry; the caller holds the table's lock.
  static SessionResult<SessionEntry*> entry(SessionMap& map, const HostOwner& owner, const util::Uuid& id);

  // A new session in "connecting", or TooManySessions with 10 active (any owner).
  net::awaitable<SessionResult<std::pair<util::Uuid, SessionReservation>>> reserve(HostOwner owner);
  net::awaitable<SessionResult<SessionState>> status(HostOwner owner, util::Uuid id);
  // Moves along the transition table; the same state is accepted without effect.
  // Reaching a final state drops the pending acknowledgement and queues the session
  // for eviction.
  net::awaitable<SessionResult<>> set_state(HostOwner owner, util::Uuid id, SessionState next);
  // Only "closed" or "failed"; anything else is InvalidState without a lookup.
  net::awaitable<SessionResult<>> finish(HostOwner owner, util::Uuid id, SessionState final_state);
  // Active → "disconnecting" with the cancel signal raised; a finished session is
  // left as it is. Never fails for a known session of the caller.
  net::awaitable<SessionResult<>> disconnect(HostOwner owner, util::Uuid id);
  net::awaitable<void> disconnect_owner(HostOwner owner);
  // Queues input without waiting. Over 64 KiB is refused before the lookup.
  net::awaitable<SessionResult<>> write(HostOwner owner, util::Uuid id, std::vector<std::uint8_t> bytes);
  // cols 2..500, rows 1..200, checked before the lookup.
  net::awaitable<SessionResult<>> resize(HostOwner owner, util::Uuid id, std::uint32_t cols, std::uint32_t rows);
  // Only the pending chunk's exact number is accepted, once.
  net::awaitable<SessionResult<>> ack_output(HostOwner owner, util::Uuid id, std::uint64_t sequence);
  // Registers the chunk numbered `sequence` (taken by the caller from the session's
  // counter); the receiver completes when the interface acknowledges it and reports
  // the sender gone when the session is disconnected, finished or evicted.
  net::awaitable<SessionResult<platform::OneShot<std::monostate>::Receiver>> begin_output(HostOwner owner,
                                                                                          util::Uuid id,
                                                                                          std::uint64_t sequence);

 private:
  net::awaitable<SessionResult<>> queue_command(HostOwner owner, util::Uuid id, SessionCommand command);

  std::shared_ptr<platform::AsyncLocked<SessionMap>> map_;
};

}  // namespace ssh::session
