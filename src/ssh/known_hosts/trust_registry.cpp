/*
 * Decides host key trust across tasks. verify serialises work per (host, port) through async gates
 * held weakly in a map, checks the presented key against the stored file, and for an unknown key
 * registers a pending challenge holding a one-shot sender, publishes the question and waits for
 * the decision window. decide and cancel_owner, called from other tasks, take the sender out of
 * the pending map or drop it, which ends that wait. Saving and forgetting take the host gate and
 * then the file gate, so file rewrites never interleave. PendingCleanup removes each pending entry
 * on every exit from verify.
 */
#include "ssh/known_hosts/trust_registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh/known_hosts/host_name.hpp"
#include "ssh/known_hosts/trust_file.hpp"

namespace ssh::known_hosts {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

util::Err<HostKeyError> fail(HostKeyError::Kind kind) { return util::err(host_error(kind)); }

// The decision, nullopt inside when the question was withdrawn, or nullopt outside
// when the window ran out.
net::awaitable<std::optional<std::optional<HostKeyDecision>>> wait_for_decision(
    platform::OneShot<HostKeyDecision>::Receiver receiver, std::chrono::steady_clock::duration window) {
  // The timer runs on the executor of the awaiting coroutine, so both branches of the race below
  // share it.
  net::steady_timer deadline(co_await net::this_coro::executor);
  deadline.expires_after(window);
  // Whichever side loses answers its cancellation as a value, not an exception.
  auto outcome = co_await (receiver.receive() || deadline.async_wait(net::as_tuple(net::use_awaitable)));
  // Index 1 is the timer branch, meaning the deadline fired before any decision or withdrawal
  // arrived.
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(outcome);
}

// The file part of forgetting; the caller holds the host gate and the file gate.
util::Result<bool, HostKeyError> remove_stored(const std::filesystem::path& path, const HostIdentity& identity) {
  // The file is read again here under the gates, so the removal works on the latest stored list.
  auto stored = load_known_hosts(path);
  if (!stored) return util::err(std::move(stored).error());
  const std::size_t before = stored->size();
  std::erase_if(*stored, [&](const KnownHost& k) { return k.identity() == identity; });
  // Nothing matched, so the file is left untouched and false is returned.
  if (stored->size() == before) return false;
  if (auto saved = save_known_hosts(path, *stored); !saved) return util::err(saved.error());
  return true;
}

}  // namespace

std::optional<HostKeyDecision> parse_decision(std::string_view text) {
  if (text == "once") return HostKeyDecision::Once;
  if (text == "save") return HostKeyDecision::Save;
  if (text == "reject") return HostKeyDecision::Reject;
  return std::nullopt;
}

util::Json to_json(const HostChallenge& c) {
  util::Json out = util::Json::object();
  out["challenge_id"] = c.challenge_id.to_string();
  out["session_id"] = c.session_id.to_string();
  out["host"] = c.host;
  out["port"] = c.port;
  out["algorithm"] = c.algorithm;
  out["fingerprint_sha256"] = c.fingerprint_sha256;
  return out;
}

// Every way out of a verification, including the destruction of an abandoned
// coroutine frame, withdraws its question.
class HostTrustRegistry::PendingCleanup {
 public:
  // Holding a shared_ptr keeps the registry alive until the destructor has removed the entry, even
  // if every other owner is gone.
  PendingCleanup(std::shared_ptr<HostTrustRegistry> registry, util::Uuid id)
      : registry_(std::move(registry)), id_(id) {}
  PendingCleanup(const PendingCleanup&) = delete;
  PendingCleanup& operator=(const PendingCleanup&) = delete;
  ~PendingCleanup() { registry_->remove_pending(id_); }

 private:
  std::shared_ptr<HostTrustRegistry> registry_;
  util::Uuid id_;
};

std::shared_ptr<HostTrustRegistry> HostTrustRegistry::make(std::filesystem::path trust_file,
                                                           std::chrono::steady_clock::duration decision_window) {
  return std::shared_ptr<HostTrustRegistry>(new HostTrustRegistry(std::move(trust_file), decision_window));
}

// Expired gates are pruned on each call, so the map only keeps identities some caller still holds;
// lookup and insert share one lock, so two callers for the same identity receive the same gate.
std::shared_ptr<platform::AsyncMutex> HostTrustRegistry::host_gate(const HostIdentity& identity) {
  std::lock_guard lock(gates_mu_);
  std::erase_if(gates_, [](const auto& item) { return item.second.expired(); });
  if (auto it = gates_.find(identity); it != gates_.end()) {
    if (auto gate = it->second.lock()) return gate;
  }
  auto gate = std::make_shared<platform::AsyncMutex>();
  gates_[identity] = gate;
  return gate;
}

void HostTrustRegistry::remove_pending(const util::Uuid& id) {
  std::lock_guard lock(pending_mu_);
  pending_.erase(id);
}

std::size_t HostTrustRegistry::pending_count() {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

net::awaitable<HostKeyStatus> HostTrustRegistry::verify(HostOwner owner, util::Uuid session_id, std::string host,
                                                        std::uint16_t port, std::string algorithm, KeyBlob key_blob,
                                                        std::shared_ptr<HostChallengePublisher> publisher) {
  // Keeps the registry alive across every suspension of this coroutine.
  auto self = shared_from_this();
  auto presented = KnownHost::make(host, port, algorithm, std::move(key_blob));
  if (!presented) co_return util::err(std::move(presented).error());

  auto gate = host_gate(presented->identity());
  // The gate stays held until verify returns, covering the read, the question and any save.
  auto held = co_await gate->lock();

  auto stored = load_known_hosts(path_);
  if (!stored) co_return util::err(std::move(stored).error());
  auto check =
      check_host_key(*stored, presented->host(), presented->port(), presented->algorithm(), presented->key_blob());
  if (!check) co_return util::err(std::move(check).error());
  // A stored matching key passes without asking anyone.
  if (std::holds_alternative<HostKeyKnown>(*check)) co_return HostKeyStatus{};
  // A stored different key is refused at once, carrying both fingerprints so they can be shown.
  if (auto* changed = std::get_if<HostKeyChanged>(&*check)) {
    co_return util::err(
        HostKeyError::changed(changed->stored_fingerprint_sha256, changed->presented_fingerprint_sha256));
  }

  HostChallenge challenge{util::Uuid::v4(),       session_id,
                          presented->host(),      presented->port(),
                          presented->algorithm(), presented->fingerprint_sha256()};
  // The sender goes into the pending map for decide to use; the receiver stays with this
  // coroutine.
  auto [sender, receiver] = platform::OneShot<HostKeyDecision>::make();
  {
    std::lock_guard lock(pending_mu_);
    pending_.emplace(challenge.challenge_id, PendingChallenge{owner, std::move(sender)});
  }
  // Built right after the entry is added, so publish failure, timeout, any return or destruction
  // of the suspended frame all remove it.
  PendingCleanup cleanup(self, challenge.challenge_id);

  auto published = co_await publisher->publish(challenge);
  if (!published) co_return util::err(std::move(published).error());

  // The window starts once the question is shown; a later second verification of
  // this host waits at the gate without a clock of its own.
  auto decision = co_await wait_for_decision(std::move(receiver), decision_window_);
  // Removed explicitly as soon as the wait ends, so a late decide finds no entry and gets
  // UnknownChallenge.
  remove_pending(challenge.challenge_id);
  if (!decision) co_return fail(HostKeyError::Kind::DecisionTimeout);
  if (!*decision) co_return fail(HostKeyError::Kind::DecisionCanceled);
  switch (**decision) {
    case HostKeyDecision::Once:
      co_return HostKeyStatus{};
    case HostKeyDecision::Reject:
      co_return fail(HostKeyError::Kind::Rejected);
    case HostKeyDecision::Save:
      break;
  }
  // held still owns the host gate here, which satisfies persist_trust_locked's requirement.
  co_return co_await persist_trust_locked(std::move(*presented));
}

net::awaitable<HostKeyStatus> HostTrustRegistry::persist_trust_locked(KnownHost presented) {
  auto self = shared_from_this();
  // The file gate serialises this write with writes for other hosts, which hold different host
  // gates.
  auto file = co_await file_gate_.lock();
  auto stored = load_known_hosts(path_);
  if (!stored) co_return util::err(std::move(stored).error());
  bool present = false;
  for (const auto& entry : *stored) {
    if (entry.identity() != presented.identity()) continue;
    // The same (host, port) stored with another algorithm or key is reported as Changed, not
    // overwritten.
    if (entry.algorithm() != presented.algorithm() || entry.key_blob() != presented.key_blob()) {
      co_return util::err(HostKeyError::changed(entry.fingerprint_sha256(), presented.fingerprint_sha256()));
    }
    present = true;
    break;
  }
  // A key already stored is not added twice, although the file is still rewritten.
  if (!present) stored->push_back(std::move(presented));
  co_return save_known_hosts(path_, *stored);
}

HostKeyStatus HostTrustRegistry::decide(const HostOwner& owner, const util::Uuid& challenge_id,
                                        HostKeyDecision decision) {
  // The sender is moved out under the lock and used after it is released, so the map lock is never
  // held while the decision is delivered.
  std::optional<platform::OneShot<HostKeyDecision>::Sender> sender;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(challenge_id);
    if (it == pending_.end()) return fail(HostKeyError::Kind::UnknownChallenge);
    // Returning before the erase leaves the question open for its rightful owner.
    if (!(it->second.owner == owner)) return fail(HostKeyError::Kind::WrongOwner);
    sender = std::move(it->second.sender);
    pending_.erase(it);
  }
  // A missing sender or a failed send is reported as UnknownChallenge, the same as a question that
  // no longer exists.
  if (!sender || !sender->send(decision)) return fail(HostKeyError::Kind::UnknownChallenge);
  return {};
}

void HostTrustRegistry::cancel_owner(const HostOwner& owner) {
  std::lock_guard lock(pending_mu_);
  // Erasing the entries destroys their senders; each waiting verify then receives a withdrawn
  // question and ends with DecisionCanceled.
  std::erase_if(pending_, [&](const auto& item) { return item.second.owner == owner; });
}

net::awaitable<util::Result<bool, HostKeyError>> HostTrustRegistry::forget_host(std::string host, std::uint16_t port) {
  auto self = shared_from_this();
  auto normalized = normalize_host(host);
  if (!normalized) co_return util::err(std::move(normalized).error());
  // Port 0 is refused before any gate is taken.
  if (port == 0) co_return fail(HostKeyError::Kind::InvalidPort);
  HostIdentity identity{std::move(*normalized), port};

  // The same gate order as verify followed by persist_trust_locked: host gate first, then file
  // gate.
  auto gate = host_gate(identity);
  auto held = co_await gate->lock();
  auto file = co_await file_gate_.lock();
  co_return remove_stored(path_, identity);
}

}  // namespace ssh::known_hosts
