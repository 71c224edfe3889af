#include "ssh/session/session_registry.hpp"

namespace ssh::session {
namespace {

util::Err<SessionError> fail(SessionError e) { return util::err(e); }

// Steps shared by disconnect and disconnect_owner.
void begin_disconnect(SessionEntry& entry) {
  entry.state = SessionState::kDisconnecting;
  entry.cancel.send(true);
  entry.pending_ack.reset();
  entry.doorbell->ring();
}

}  // namespace

SessionResult<SessionEntry*> SessionRegistry::entry(SessionMap& map, const HostOwner& owner, const util::Uuid& id) {
  auto it = map.entries.find(id);
  if (it == map.entries.end()) return fail(SessionError::NotFound);
  if (!(it->second.owner == owner)) return fail(SessionError::WrongOwner);
  return &it->second;
}

net::awaitable<SessionResult<std::pair<util::Uuid, SessionReservation>>> SessionRegistry::reserve(HostOwner owner) {
  auto map = co_await map_->lock();
  std::size_t active = 0;
  for (const auto& [id, e] : map->entries) active += is_final(e.state) ? 0 : 1;
  if (active >= kMaxActiveSessions) co_return fail(SessionError::TooManySessions);

  util::Uuid id = util::Uuid::v4();
  while (map->entries.count(id)) id = util::Uuid::v4();
  auto [command_tx, command_rx] = platform::BoundedChannel<SessionCommand>::make(kCommandQueueCapacity);
  auto [cancel_tx, cancel_rx] = platform::Watch<bool>::make(false);
  auto doorbell = std::make_shared<platform::Doorbell>();
  map->entries.emplace(id, SessionEntry{std::move(owner), std::move(command_tx), std::move(cancel_tx), std::nullopt,
                                        SessionState::kConnecting, doorbell});
  co_return std::make_pair(id, SessionReservation{std::move(command_rx), std::move(cancel_rx), std::move(doorbell)});
}

net::awaitable<SessionResult<SessionState>> SessionRegistry::status(HostOwner owner, util::Uuid id) {
  auto map = co_await map_->lock();
  auto e = entry(*map, owner, id);
  if (!e) co_return fail(e.error());
  co_return (*e)->state;
}

net::awaitable<SessionResult<>> SessionRegistry::set_state(HostOwner owner, util::Uuid id, SessionState next) {
  auto map = co_await map_->lock();
  auto found = entry(*map, owner, id);
  if (!found) co_return fail(found.error());
  SessionEntry& e = **found;
  switch (transition(e.state, next)) {
    case Transition::kSame:
      co_return SessionResult<>{};
    case Transition::kRefused:
      co_return fail(SessionError::InvalidState);
    case Transition::kAllowed:
      break;
  }
  e.state = next;
  if (is_final(next)) {
    e.pending_ack.reset();
    e.doorbell->ring();
    map->finished.push_back(id);
    while (map->finished.size() > kMaxFinishedSessions) {
      if (auto evicted = map->entries.find(map->finished.front()); evicted != map->entries.end()) {
        auto bell = evicted->second.doorbell;
        map->entries.erase(evicted);
        bell->ring();  // after the erase: the task then sees its queue and signal gone
      }
      map->finished.pop_front();
    }
  }
  co_return SessionResult<>{};
}

net::awaitable<SessionResult<>> SessionRegistry::finish(HostOwner owner, util::Uuid id, SessionState final_state) {
  if (!is_final(final_state)) co_return fail(SessionError::InvalidState);
  co_return co_await set_state(std::move(owner), id, final_state);
}

net::awaitable<SessionResult<>> SessionRegistry::disconnect(HostOwner owner, util::Uuid id) {
  auto map = co_await map_->lock();
  auto found = entry(*map, owner, id);
  if (!found) co_return fail(found.error());
  if (!is_final((*found)->state)) begin_disconnect(**found);
  co_return SessionResult<>{};
}

net::awaitable<void> SessionRegistry::disconnect_owner(HostOwner owner) {
  auto map = co_await map_->lock();
  for (auto& [id, e] : map->entries) {
    if (e.owner == owner && !is_final(e.state)) begin_disconnect(e);
  }
}

net::awaitable<SessionResult<>> SessionRegistry::queue_command(HostOwner owner, util::Uuid id, SessionCommand command) {
  auto map = co_await map_->lock();
  auto found = entry(*map, owner, id);
  if (!found) co_return fail(found.error());
  SessionEntry& e = **found;
  if (e.state != SessionState::kConnected) {
    co_return fail(is_final(e.state) ? SessionError::Closed : SessionError::InvalidState);
  }
  switch (e.commands.try_send(std::move(command))) {
    case platform::SendResult::kSent:
      e.doorbell->ring();
      co_return SessionResult<>{};
    case platform::SendResult::kFull:
      co_return fail(SessionError::QueueFull);
    case platform::SendResult::kClosed:
      co_return fail(SessionError::Closed);
  }
  co_return fail(SessionError::Closed);
}

net::awaitable<SessionResult<>> SessionRegistry::write(HostOwner owner, util::Uuid id,
                                                       std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kMaxInputBytes) co_return fail(SessionError::InputTooLarge);
  // Named first: GCC 12 destroys an aggregate temporary inside a co_await expression
  // twice.
  SessionCommand command = WriteCommand{std::move(bytes)};
  co_return co_await queue_command(std::move(owner), id, std::move(command));
}

net::awaitable<SessionResult<>> SessionRegistry::resize(HostOwner owner, util::Uuid id, std::uint32_t cols,
                                                        std::uint32_t rows) {
  if (!valid_size(cols, rows)) co_return fail(SessionError::InvalidState);
  SessionCommand command = ResizeCommand{cols, rows};
  co_return co_await queue_command(std::move(owner), id, std::move(command));
}

net::awaitable<SessionResult<>> SessionRegistry::ack_output(HostOwner owner, util::Uuid id, std::uint64_t sequence) {
  platform::DoorbellPtr bell;
  bool sent = false;
  {
    auto map = co_await map_->lock();
    auto found = entry(*map, owner, id);
    if (!found) co_return fail(found.error());
    SessionEntry& e = **found;
    if (!e.pending_ack || e.pending_ack->first != sequence) co_return fail(SessionError::StaleAcknowledgement);
    auto pending = std::move(*e.pending_ack);
    e.pending_ack.reset();
    sent = pending.second.send(std::monostate{});
    bell = e.doorbell;
  }
  // With the table's lock let go, the session's task goes on with its next chunk right
  // here: a command about a session runs on the session's own worker thread.
  bell->ring_here();
  if (!sent) co_return fail(SessionError::StaleAcknowledgement);
  co_return SessionResult<>{};
}

net::awaitable<SessionResult<platform::OneShot<std::monostate>::Receiver>> SessionRegistry::begin_output(
    HostOwner owner, util::Uuid id, std::uint64_t sequence) {
  auto map = co_await map_->lock();
  auto found = entry(*map, owner, id);
  if (!found) co_return fail(found.error());
  SessionEntry& e = **found;
  if (e.state != SessionState::kConnected) co_return fail(SessionError::InvalidState);
  if (e.pending_ack) co_return fail(SessionError::OutputPending);
  auto [tx, rx] = platform::OneShot<std::monostate>::make();
  e.pending_ack.emplace(sequence, std::move(tx));
  co_return std::move(rx);
}

}  // namespace ssh::session
