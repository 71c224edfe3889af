/*
 * Keeps secrets in a map keyed by the (service, account) pair under one mutex. Each operation
 * checks the names first, then takes the lock and asks failure_for whether a simulated failure
 * applies before touching the map, so a failing call changes nothing.
 */
#include "platform/keychain_memory.hpp"

namespace platform {
namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

// An unset failing_op_ means every operation fails; for example set_failure(Kind::Denied,
// Op::Write) lets reads through but makes write return "simulated keychain failure (denied)".
std::optional<KeychainError> MemoryKeychain::failure_for(Op op) const {
  if (!failure_ || (failing_op_ && *failing_op_ != op)) return std::nullopt;
  return KeychainError{*failure_, std::string("simulated keychain failure (") + to_string(*failure_) + ")"};
}

util::Result<std::optional<std::string>, KeychainError> MemoryKeychain::read(std::string_view service,
                                                                             std::string_view account) {
  // Invalid names fail with Kind::Other before the lock is taken, even while a simulated failure
  // is set.
  if (auto ok = check_item_name(service, account); !ok) return util::err(ok.error());
  std::lock_guard lock(mu_);
  if (auto e = failure_for(Op::Read)) return util::err(std::move(*e));
  auto it = items_.find(key_of(service, account));
  if (it == items_.end()) return std::optional<std::string>();
  // Counted only when a secret is returned: a miss or a failure leaves the count alone.
  ++secret_reads_;
  return std::optional<std::string>(it->second);
}

util::Result<void, KeychainError> MemoryKeychain::write(std::string_view service, std::string_view account,
                                                        std::string_view secret) {
  if (auto ok = check_item_name(service, account); !ok) return ok;
  std::lock_guard lock(mu_);
  if (auto e = failure_for(Op::Write)) return util::err(std::move(*e));
  // Replaces the secret of an existing item, so item_count stays the same.
  items_.insert_or_assign(key_of(service, account), std::string(secret));
  return {};
}

util::Result<void, KeychainError> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  if (auto ok = check_item_name(service, account); !ok) return ok;
  std::lock_guard lock(mu_);
  if (auto e = failure_for(Op::Remove)) return util::err(std::move(*e));
  // Erasing a missing key does nothing, which gives the success the contract asks for.
  items_.erase(key_of(service, account));
  return {};
}

util::Result<bool, KeychainError> MemoryKeychain::exists(std::string_view service, std::string_view account) {
  if (auto ok = check_item_name(service, account); !ok) return util::err(ok.error());
  std::lock_guard lock(mu_);
  if (auto e = failure_for(Op::Exists)) return util::err(std::move(*e));
  return items_.contains(key_of(service, account));
}

void MemoryKeychain::set_failure(KeychainError::Kind kind, std::optional<Op> op) {
  std::lock_guard lock(mu_);
  failure_ = kind;
  failing_op_ = op;
}

void MemoryKeychain::clear_failure() {
  std::lock_guard lock(mu_);
  failure_.reset();
  failing_op_.reset();
}

std::size_t MemoryKeychain::secret_reads() const {
  std::lock_guard lock(mu_);
  return secret_reads_;
}

std::size_t MemoryKeychain::item_count() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace platform
