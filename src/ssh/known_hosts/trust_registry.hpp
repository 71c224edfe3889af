#pragma once
// Decides whether a server host key may be used: a stored matching key passes, a
// stored different key is refused without asking, and an unknown key becomes a
// question to the owning window, answered "save", "once" or "reject" within the
// decision window (60 seconds).
//
// One registry per process, shared by reference counting. Thread-safe. Lock order:
// a host gate, then the file gate; the two plain maps are never held together nor
// across a wait.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async_mutex.hpp"
#include "platform/one_shot.hpp"
#include "ssh/host_owner.hpp"
#include "ssh/known_hosts/known_host.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/result.hpp"

namespace ssh::known_hosts {

namespace net = boost::asio;

enum class HostKeyDecision { Once, Save, Reject };
std::optional<HostKeyDecision> parse_decision(std::string_view text);  // exactly "once", "save", "reject"

// The question put to the user.
struct HostChallenge {
  util::Uuid challenge_id;
  util::Uuid session_id;
  std::string host;  // normalised
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint_sha256;
};
util::Json to_json(const HostChallenge& challenge);

// Shows a question to the user; the session task implements it (it moves the
// session to "awaiting_host_confirmation" and sends the "host_challenge" event).
// An interface so that verification can be tested without a session.
class HostChallengePublisher {
 public:
  virtual ~HostChallengePublisher() = default;
  // Success, or PublisherClosed when the question cannot be shown.
  virtual net::awaitable<util::Result<void, HostKeyError>> publish(HostChallenge challenge) = 0;
};

struct PendingChallenge {
  HostOwner owner;
  std::optional<platform::OneShot<HostKeyDecision>::Sender> sender;
};

using HostKeyStatus = util::Result<void, HostKeyError>;

class HostTrustRegistry : public std::enable_shared_from_this<HostTrustRegistry> {
 public:
  static constexpr std::chrono::seconds kDecisionWindow{60};

  // Keeps the path only; the file is read when first needed.
  static std::shared_ptr<HostTrustRegistry> make(std::filesystem::path trust_file,
                                                 std::chrono::steady_clock::duration decision_window = kDecisionWindow);

  // The decision gate of (host, port); one exists while anyone holds it.
  std::shared_ptr<platform::AsyncMutex> host_gate(const HostIdentity& identity);

  // Holds the host gate across the file read, the question and the file write, so a
  // second verification of the same host and port waits and then re-reads the file.
  net::awaitable<HostKeyStatus> verify(HostOwner owner, util::Uuid session_id, std::string host, std::uint16_t port,
                                       std::string algorithm, KeyBlob key_blob,
                                       std::shared_ptr<HostChallengePublisher> publisher);

  // Appends the key under the file gate (nothing added when already stored; Changed
  // when another key is stored). REQUIRES: the caller holds the key's host gate.
  net::awaitable<HostKeyStatus> persist_trust_locked(KnownHost presented);

  // Sends the owner's answer. UnknownChallenge for an id that is not pending (or
  // whose verification stopped waiting); WrongOwner leaves the question open for
  // its rightful owner. Never blocks beyond the short map lock.
  HostKeyStatus decide(const HostOwner& owner, const util::Uuid& challenge_id, HostKeyDecision decision);

  // Withdraws every open question of the owner; their verifications end with
  // DecisionCanceled.
  void cancel_owner(const HostOwner& owner);

  // Removes the stored key of (host, port) whatever its algorithm; true when one was
  // removed (the file is only rewritten then).
  net::awaitable<util::Result<bool, HostKeyError>> forget_host(std::string host, std::uint16_t port);

  std::size_t pending_count();

 private:
  HostTrustRegistry(std::filesystem::path trust_file, std::chrono::steady_clock::duration decision_window)
      : path_(std::move(trust_file)), decision_window_(decision_window) {}

  void remove_pending(const util::Uuid& id);

  class PendingCleanup;

  const std::filesystem::path path_;
  const std::chrono::steady_clock::duration decision_window_;
  std::mutex pending_mu_;
  std::map<util::Uuid, PendingChallenge> pending_;  // Guarded by pending_mu_.
  std::mutex gates_mu_;
  std::map<HostIdentity, std::weak_ptr<platform::AsyncMutex>> gates_;  // Guarded by gates_mu_.
  platform::AsyncMutex file_gate_;
};

}  // namespace ssh::known_hosts
