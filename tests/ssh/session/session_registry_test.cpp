/*
 * Drives SessionRegistry through the coroutine runner, and each test builds its own registry.
 * session_in reaches any state by legal moves from a fresh reservation. The tests then check the
 * full transition table, the active limit shared across owners, and owner and state checks on
 * disconnect and finish. They also cover terminal size and input limits with the task's command
 * queue, the one-chunk output acknowledgement, and eviction of old finished sessions.
 */
#include "ssh/session/session_registry.hpp"

#include <gtest/gtest.h>

#include "support/coro.hpp"

namespace ssh::session {
namespace {

using test_support::run;
using S = SessionState;

const HostOwner kOwner{"tool-ssh", util::Uuid::v4()};
const HostOwner kOther{"tool-ssh", util::Uuid::v4()};

// Drives a new session along allowed moves to `target`.
net::awaitable<util::Uuid> session_in(SessionRegistry& r, SessionState target,
                                      std::optional<SessionReservation>* keep = nullptr) {
  // Reserves a session for kOwner. When keep is given, the task side of the reservation is moved
  // out so it outlives this coroutine; otherwise it is dropped on return.
  auto reserved = co_await r.reserve(kOwner);
  EXPECT_TRUE(reserved);
  util::Uuid id = reserved->first;
  if (keep) keep->emplace(std::move(reserved->second));
  // Indexed by the target's enum value in the order connecting, awaiting confirmation,
  // authenticating, connected, disconnecting, closed, failed. Closed is reached through connected,
  // and connecting needs no move.
  static const std::vector<std::vector<SessionState>> kPaths = {
      {},
      {S::kAwaitingHostConfirmation},
      {S::kAuthenticating},
      {S::kAuthenticating, S::kConnected},
      {S::kDisconnecting},
      {S::kAuthenticating, S::kConnected, S::kClosed},
      {S::kFailed},
  };
  for (SessionState step : kPaths[static_cast<std::size_t>(target)])
    EXPECT_TRUE(co_await r.set_state(kOwner, id, step));
  co_return id;
}

TEST(SessionRegistry, TransitionTable) {
  // The row is the current state and the column the requested one. Y moves. S is a same-state
  // request that succeeds without change. N fails with InvalidState and leaves the state alone.
  // From connecting, 'SYYNYNY' allows awaiting, authenticating, disconnecting and failed, but not
  // connected or closed. Closed and failed accept no other state.
  const char* kTable[7] = {
      // requested: connecting, awaiting, authenticating, connected, disconnecting, closed, failed
      "SYYNYNY", "NSYNYNY", "NNSYYNY", "NNNSYYY", "NNNNSYY", "NNNNNSN", "NNNNNNS",
  };
  for (int from = 0; from < 7; ++from) {
    for (int to = 0; to < 7; ++to) {
      SCOPED_TRACE(std::string(to_string(S(from))) + " -> " + std::string(to_string(S(to))));
      SessionRegistry r;
      run([&]() -> net::awaitable<void> {
        util::Uuid id = co_await session_in(r, S(from));
        auto moved = co_await r.set_state(kOwner, id, S(to));
        auto now = co_await r.status(kOwner, id);
        switch (kTable[from][to]) {
          case 'Y':
            EXPECT_TRUE(moved);
            EXPECT_EQ(*now, S(to));
            break;
          case 'S':
            EXPECT_TRUE(moved);
            EXPECT_EQ(*now, S(from));
            break;
          default:
            CO_ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), SessionError::InvalidState);
            EXPECT_EQ(*now, S(from));
        }
      }());
    }
  }
}

// Ten reservations split across two owners reach the limit shared by all owners. A disconnecting
// session still holds a slot, and the eleventh reservation is refused, with the message compared
// verbatim. finish with kClosed then frees a slot.
TEST(SessionRegistry, ActiveLimitCountsEveryOwnerAndFreesOnFinish) {
  SessionRegistry r;
  run([&]() -> net::awaitable<void> {
    std::vector<util::Uuid> ids;
    for (int i = 0; i < 10; ++i) {
      auto reserved = co_await r.reserve(i % 2 ? kOwner : kOther);
      EXPECT_TRUE(reserved);
      ids.push_back(reserved->first);
    }
    EXPECT_TRUE(co_await r.disconnect(kOwner, ids[1]));  // disconnecting still counts
    auto eleventh = co_await r.reserve(kOwner);
    CO_ASSERT_FALSE(eleventh);
    EXPECT_EQ(text(eleventh.error()), "活动 SSH 会话已达到 10 个上限");
    EXPECT_TRUE(co_await r.finish(kOwner, ids[1], S::kClosed));
    EXPECT_TRUE(co_await r.reserve(kOwner));
  }());
}

// Another owner gets WrongOwner, and an unknown id gets NotFound. finish takes only end states, so
// Disconnecting is InvalidState. disconnect moves the session to disconnecting and sets the
// reservation's cancel flag. After finish, disconnect succeeds without changing the closed state,
// and disconnect_owner touches only that owner's sessions.
TEST(SessionRegistry, OwnersDisconnectAndFinish) {
  SessionRegistry r;
  run([&]() -> net::awaitable<void> {
    std::optional<SessionReservation> task;
    util::Uuid id = co_await session_in(r, S::kConnecting, &task);
    EXPECT_EQ((co_await r.status(kOther, id)).error(), SessionError::WrongOwner);
    EXPECT_EQ((co_await r.disconnect(kOther, id)).error(), SessionError::WrongOwner);
    EXPECT_EQ((co_await r.status(kOwner, util::Uuid::v4())).error(), SessionError::NotFound);
    EXPECT_EQ((co_await r.finish(kOwner, id, S::kDisconnecting)).error(), SessionError::InvalidState);

    EXPECT_TRUE(co_await r.disconnect(kOwner, id));
    EXPECT_EQ(*co_await r.status(kOwner, id), S::kDisconnecting);
    EXPECT_TRUE(task->cancel.get());
    EXPECT_TRUE(co_await r.finish(kOwner, id, S::kClosed));
    EXPECT_TRUE(co_await r.disconnect(kOwner, id));  // finished: no effect
    EXPECT_EQ(*co_await r.status(kOwner, id), S::kClosed);

    util::Uuid mine = co_await session_in(r, S::kConnected);
    auto theirs = co_await r.reserve(kOther);
    co_await r.disconnect_owner(kOwner);
    EXPECT_EQ(*co_await r.status(kOwner, mine), S::kDisconnecting);
    EXPECT_EQ(*co_await r.status(kOther, theirs->first), S::kConnecting);
  }());
}

// Returns n bytes all set to fill.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0) { return std::vector<std::uint8_t>(n, fill); }

struct Size {
  std::uint32_t cols, rows;
  bool ok;
};
// Accepted sizes run from 2 to 500 columns and 1 to 200 rows, both ends inclusive.
const Size kSizes[] = {{1, 24, false},   {501, 24, false}, {80, 0, false},
                       {80, 201, false}, {2, 1, true},     {500, 200, true}};

TEST(SessionRegistry, InputLimitsAndQueue) {
  SessionRegistry r;
  run([&]() -> net::awaitable<void> {
    // The size is refused before the lookup, so even an unknown id hears it.
    auto big = co_await r.write(kOwner, util::Uuid::v4(), bytes(65537));
    EXPECT_EQ(big.error(), SessionError::InputTooLarge);

    util::Uuid connecting = co_await session_in(r, S::kConnecting);
    // A connecting session refuses even an empty write as InvalidState; a failed one reports
    // Closed.
    EXPECT_EQ((co_await r.write(kOwner, connecting, bytes(0))).error(), SessionError::InvalidState);
    util::Uuid failed = co_await session_in(r, S::kFailed);
    EXPECT_EQ((co_await r.write(kOwner, failed, bytes(1))).error(), SessionError::Closed);

    std::optional<SessionReservation> task;
    util::Uuid id = co_await session_in(r, S::kConnected, &task);
    for (const Size& s : kSizes) {
      auto resized = co_await r.resize(kOwner, id, s.cols, s.rows);
      EXPECT_EQ(bool(resized), s.ok) << s.cols << "x" << s.rows;
      if (!s.ok) {
        // Out-of-range sizes are reported as InvalidState.
        EXPECT_EQ(resized.error(), SessionError::InvalidState);
      }
    }
    // The queue holds 32 commands. Two accepted resizes, this 65536-byte write (the largest
    // allowed) and 29 one-byte writes for i from 3 to 31 make 32, so the next write is QueueFull.
    EXPECT_TRUE(co_await r.write(kOwner, id, bytes(65536)));
    for (int i = 3; i < 32; ++i) EXPECT_TRUE(co_await r.write(kOwner, id, bytes(1, std::uint8_t(i))));
    EXPECT_EQ((co_await r.write(kOwner, id, bytes(1, 33))).error(), SessionError::QueueFull);

    // The oldest queued command is a resize, and reading it frees one slot.
    auto first = task->commands.try_receive();
    CO_ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<ResizeCommand>(*first));
    EXPECT_TRUE(co_await r.write(kOwner, id, bytes(1, 33)));  // room again
    // Dropping the reservation closes the task side, so later writes report Closed.
    task.reset();                                             // the task stopped reading
    EXPECT_EQ((co_await r.write(kOwner, id, bytes(1, 34))).error(), SessionError::Closed);
  }());
}

// begin_output registers chunk 7 and returns its waiter. While it is pending, another begin is
// OutputPending, a mismatched ack is StaleAcknowledgement and a foreign owner is WrongOwner; none
// of these clear it. The matching ack delivers true to the waiter and is accepted only once.
TEST(SessionRegistry, OneOutputChunkAcknowledgedOnce) {
  SessionRegistry r;
  run([&]() -> net::awaitable<void> {
    util::Uuid id = co_await session_in(r, S::kConnected);
    auto waiting = co_await r.begin_output(kOwner, id, 7);
    CO_ASSERT_TRUE(waiting);
    EXPECT_EQ((co_await r.begin_output(kOwner, id, 8)).error(), SessionError::OutputPending);
    EXPECT_EQ((co_await r.ack_output(kOwner, id, 8)).error(), SessionError::StaleAcknowledgement);
    EXPECT_EQ((co_await r.ack_output(kOther, id, 7)).error(), SessionError::WrongOwner);
    EXPECT_TRUE(co_await r.ack_output(kOwner, id, 7));  // 7 stayed pending through the refusals
    EXPECT_TRUE(co_await waiting->receive());
    EXPECT_EQ((co_await r.ack_output(kOwner, id, 7)).error(), SessionError::StaleAcknowledgement);

    // A task that stopped waiting: the acknowledgement is refused but still consumed.
    {
      auto dropped = co_await r.begin_output(kOwner, id, 9);
      CO_ASSERT_TRUE(dropped);
    }
    // Even though it is refused, this ack consumes chunk 9, so begin_output for chunk 10 succeeds.
    EXPECT_EQ((co_await r.ack_output(kOwner, id, 9)).error(), SessionError::StaleAcknowledgement);
    EXPECT_TRUE(co_await r.begin_output(kOwner, id, 10));

    // A disconnect withdraws the pending chunk: its waiter hears the sender gone.
    util::Uuid other = co_await session_in(r, S::kConnected);
    auto pending = co_await r.begin_output(kOwner, other, 1);
    EXPECT_TRUE(co_await r.disconnect(kOwner, other));
    EXPECT_FALSE(co_await pending->receive());
    EXPECT_EQ((co_await r.ack_output(kOwner, other, 1)).error(), SessionError::StaleAcknowledgement);
  }());
}

// After 101 sessions finish, the oldest is gone and the second is kept, so only the newest 100
// finished sessions remain. status and disconnect on the evicted id return NotFound.
TEST(SessionRegistry, FinishedSessionsAreEvictedAfterAHundredNewer) {
  SessionRegistry r;
  run([&]() -> net::awaitable<void> {
    std::vector<util::Uuid> ids;
    for (int i = 0; i < 101; ++i) {
      ids.push_back(co_await session_in(r, S::kFailed));
      // The same state again does not queue the session twice.
      EXPECT_TRUE(co_await r.finish(kOwner, ids.back(), S::kFailed));
    }
    EXPECT_EQ((co_await r.status(kOwner, ids[0])).error(), SessionError::NotFound);
    EXPECT_EQ(*co_await r.status(kOwner, ids[1]), S::kFailed);
    EXPECT_EQ((co_await r.disconnect(kOwner, ids[0])).error(), SessionError::NotFound);
  }());
}

}  // namespace
}  // namespace ssh::session
