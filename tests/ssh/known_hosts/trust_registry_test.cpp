/*
 * Exercises HostTrustRegistry with an in-memory publisher. Verifications run as spawned coroutines
 * whose statuses land on a channel, and questions are read back from the fake publisher. decide,
 * cancel_owner and forget_host are called in between. The tests cover how waiting verifications
 * share one question, owner checks, the decision window expiring, cancellation, a closed
 * publisher, and stored keys deciding without asking.
 */
#include "ssh/known_hosts/trust_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "platform/bounded_channel.hpp"
#include "ssh/known_hosts/trust_file.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace ssh::known_hosts {
namespace {

namespace fs = std::filesystem;
using test_support::run;
using Kind = HostKeyError::Kind;

using test_support::TempDir;

// Stands in for the session task: hands every question to the test.
class FakePublisher : public HostChallengePublisher {
 public:
  // Delegates to the private constructor with a 16-slot channel; publish hands challenges to tx_,
  // and next() reads them from rx_.
  FakePublisher() : FakePublisher(platform::BoundedChannel<HostChallenge>::make(16)) {}

  // Counts every call, including refused ones. Once closed is set, it fails with PublisherClosed
  // and queues nothing.
  net::awaitable<util::Result<void, HostKeyError>> publish(HostChallenge challenge) override {
    ++published;
    if (closed) co_return util::err(host_error(Kind::PublisherClosed));
    (void)tx_.try_send(std::move(challenge));
    co_return util::Result<void, HostKeyError>{};
  }
  // Suspends until a challenge is queued, then unwraps the receive result.
  net::awaitable<HostChallenge> next() { co_return *co_await rx_.receive(); }

  int published = 0;
  bool closed = false;

 private:
  explicit FakePublisher(
      std::pair<platform::BoundedChannel<HostChallenge>::Sender, platform::BoundedChannel<HostChallenge>::Receiver> ch)
      : tx_(std::move(ch.first)), rx_(std::move(ch.second)) {}
  platform::BoundedChannel<HostChallenge>::Sender tx_;
  platform::BoundedChannel<HostChallenge>::Receiver rx_;
};

// The two owners share the kind "tool-ssh" and differ only in window id.
const HostOwner kOwner{"tool-ssh", util::Uuid::v4()};
const HostOwner kOther{"tool-ssh", util::Uuid::v4()};
const KeyBlob kKey(32, 0x42);

struct Fixture {
  TempDir dir;
  // Declared before registry, so it is already set when the private constructor's initializer
  // passes it to HostTrustRegistry::make.
  fs::path file = dir.path() / "ssh" / "known-hosts.json";
  std::shared_ptr<HostTrustRegistry> registry;
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  platform::BoundedChannel<HostKeyStatus>::Sender done_tx;
  platform::BoundedChannel<HostKeyStatus>::Receiver done_rx;

  // The window defaults to the registry's own decision window; one test shortens it to force a
  // timeout.
  explicit Fixture(std::chrono::steady_clock::duration window = HostTrustRegistry::kDecisionWindow)
      : Fixture(platform::BoundedChannel<HostKeyStatus>::make(8), window) {}

  // Starts a verification of 127.0.0.1:2222 with `key`; its outcome goes to done_rx.
  net::awaitable<void> start(KeyBlob key = kKey, std::string host = "127.0.0.1") {
    // verify is spawned on the current executor rather than awaited, so start returns at once and
    // several verifications can wait together. The completion handler pushes the status into the
    // 8-slot done channel and ignores the exception pointer.
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, registry->verify(kOwner, util::Uuid::v4(), host, 2222, "ssh-ed25519", std::move(key), publisher),
                  [tx = done_tx](std::exception_ptr, HostKeyStatus status) mutable { (void)tx.try_send(status); });
  }
  // Yields statuses in completion order, which need not match start order.
  net::awaitable<HostKeyStatus> outcome() { co_return *co_await done_rx.receive(); }

 private:
  Fixture(
      std::pair<platform::BoundedChannel<HostKeyStatus>::Sender, platform::BoundedChannel<HostKeyStatus>::Receiver> ch,
      std::chrono::steady_clock::duration window)
      : registry(HostTrustRegistry::make(file, window)), done_tx(std::move(ch.first)), done_rx(std::move(ch.second)) {}
};

// Two identical verifications publish only one question, and the second waits on it. A Save answer
// lets both succeed and writes the key to the file.
TEST(HostTrust, SaveLetsTheWaitingSecondVerificationPassSilently) {
  Fixture f;
  run([&]() -> net::awaitable<void> {
    co_await f.start();
    co_await f.start();
    HostChallenge q = co_await f.publisher->next();
    EXPECT_EQ(q.host, "127.0.0.1");
    EXPECT_EQ(q.port, 2222);
    EXPECT_EQ(q.fingerprint_sha256, fingerprint_sha256(kKey));
    EXPECT_TRUE(f.registry->decide(kOwner, q.challenge_id, HostKeyDecision::Save));
    EXPECT_TRUE(co_await f.outcome());
    EXPECT_TRUE(co_await f.outcome());
  }());
  EXPECT_EQ(f.publisher->published, 1);
  auto stored = load_known_hosts(f.file);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].key_blob(), kKey);
}

// Once answers only the verification that asked. The other then publishes a question with a fresh
// id, and the old id becomes UnknownChallenge. Nothing is saved, so the file never appears.
TEST(HostTrust, OnceMakesTheSecondVerificationAskAgain) {
  Fixture f;
  run([&]() -> net::awaitable<void> {
    co_await f.start();
    co_await f.start();
    HostChallenge first = co_await f.publisher->next();
    EXPECT_TRUE(f.registry->decide(kOwner, first.challenge_id, HostKeyDecision::Once));
    EXPECT_TRUE(co_await f.outcome());
    HostChallenge second = co_await f.publisher->next();
    EXPECT_NE(second.challenge_id, first.challenge_id);
    EXPECT_EQ(f.registry->decide(kOwner, first.challenge_id, HostKeyDecision::Once).error().kind,
              Kind::UnknownChallenge);
    EXPECT_TRUE(f.registry->decide(kOwner, second.challenge_id, HostKeyDecision::Once));
    EXPECT_TRUE(co_await f.outcome());
  }());
  EXPECT_EQ(f.publisher->published, 2);
  EXPECT_FALSE(fs::exists(f.file));
}

// Both window id and kind must match. A different window, or the same window under kind "main",
// gets WrongOwner, and the question stays pending for the real owner's Reject.
TEST(HostTrust, ForeignOwnerIsRefusedAndTheOwnerStillAnswers) {
  Fixture f;
  run([&]() -> net::awaitable<void> {
    co_await f.start();
    HostChallenge q = co_await f.publisher->next();
    EXPECT_EQ(f.registry->decide(kOther, q.challenge_id, HostKeyDecision::Save).error().kind, Kind::WrongOwner);
    EXPECT_EQ(
        f.registry->decide(HostOwner{"main", kOwner.window_id}, q.challenge_id, HostKeyDecision::Save).error().kind,
        Kind::WrongOwner);
    EXPECT_TRUE(f.registry->decide(kOwner, q.challenge_id, HostKeyDecision::Reject));
    EXPECT_EQ((co_await f.outcome()).error().kind, Kind::Rejected);
  }());
  EXPECT_EQ(f.registry->pending_count(), 0u);
}

TEST(HostTrust, UnansweredQuestionTimesOutAndLateAnswerFindsNothing) {
  // A 20 ms window lets the question expire unanswered. The verification ends with DecisionTimeout
  // and its pending entry is removed, so a late answer finds nothing.
  Fixture f(std::chrono::milliseconds(20));
  run([&]() -> net::awaitable<void> {
    co_await f.start();
    HostChallenge q = co_await f.publisher->next();
    EXPECT_EQ((co_await f.outcome()).error().kind, Kind::DecisionTimeout);
    EXPECT_EQ(f.registry->decide(kOwner, q.challenge_id, HostKeyDecision::Save).error().kind, Kind::UnknownChallenge);
  }());
  EXPECT_EQ(f.registry->pending_count(), 0u);
}

TEST(HostTrust, CancelledOwnerAndClosedPublisher) {
  Fixture f;
  run([&]() -> net::awaitable<void> {
    co_await f.start();
    HostChallenge q = co_await f.publisher->next();
    f.registry->cancel_owner(kOther);  // someone else's window closing changes nothing
    EXPECT_EQ(f.registry->pending_count(), 1u);
    // Cancelling the owner ends its waiting verification with DecisionCanceled and drops the
    // challenge.
    f.registry->cancel_owner(kOwner);
    EXPECT_EQ((co_await f.outcome()).error().kind, Kind::DecisionCanceled);
    EXPECT_EQ(f.registry->decide(kOwner, q.challenge_id, HostKeyDecision::Once).error().kind, Kind::UnknownChallenge);

    // With the publisher closed, verify fails with PublisherClosed and no question reaches the
    // channel.
    f.publisher->closed = true;
    co_await f.start();
    EXPECT_EQ((co_await f.outcome()).error().kind, Kind::PublisherClosed);
  }());
  EXPECT_EQ(f.registry->pending_count(), 0u);
}

// A stored entry for ::1 port 2222 answers verifications without publishing. The long bracketed
// form matches after normalisation. A different key fails with the changed error, which holds both
// the stored and the presented fingerprint.
TEST(HostTrust, StoredKeysDecideWithoutAskingAndForgetNormalises) {
  Fixture f;
  std::vector<KnownHost> stored;
  stored.push_back(*KnownHost::make("::1", 2222, "ssh-ed25519", kKey));
  ASSERT_TRUE(save_known_hosts(f.file, stored));
  run([&]() -> net::awaitable<void> {
    co_await f.start(kKey, "[0:0:0:0:0:0:0:1]");
    EXPECT_TRUE(co_await f.outcome());
    co_await f.start(KeyBlob(32, 0x43), "::1");
    auto changed = co_await f.outcome();
    CO_ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), HostKeyError::changed(fingerprint_sha256(kKey), fingerprint_sha256(KeyBlob(32, 0x43))));

    // forget_host checks the port and then the host before it touches the file.
    EXPECT_EQ((co_await f.registry->forget_host("::1", 0)).error().kind, Kind::InvalidPort);
    EXPECT_EQ((co_await f.registry->forget_host("::1]", 2222)).error().kind, Kind::InvalidHost);
    // The inode number is read before and after the call; equal numbers are taken to mean the file
    // was not replaced when nothing matched.
    struct stat before {};
    ::stat(f.file.c_str(), &before);
    EXPECT_FALSE(*co_await f.registry->forget_host("::1", 22));
    struct stat after {};
    ::stat(f.file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
    // The expanded bracketed form normalises to ::1 and removes the entry, so a repeat call
    // returns false.
    EXPECT_TRUE(*co_await f.registry->forget_host("[0000::0001]", 2222));
    EXPECT_FALSE(*co_await f.registry->forget_host("::1", 2222));
  }());
  EXPECT_EQ(f.publisher->published, 0);
  EXPECT_TRUE(load_known_hosts(f.file)->empty());
}

}  // namespace
}  // namespace ssh::known_hosts
