/*
 * Reaches the shared keychain for one service and turns its failures into CredentialError kinds
 * chosen per operation, except an unreachable store, which stays Unavailable. Free functions build
 * the account name from a profile id and auth kind and go through a `CredentialStore` for reading,
 * saving, clearing and choosing the secret for a session start. The store object holds only its
 * keychain pointer.
 */
#include "ssh/credentials/credentials.hpp"

namespace ssh::credentials {
namespace {

using Kind = CredentialError::Kind;

// Wraps a kind in the error value the Result functions return.
util::Err<CredentialError> fail(Kind kind) { return util::err(CredentialError{kind}); }

// Unreachable is the one failure the interface treats differently (it may retry a
// session start without saving), so it keeps its own kind whatever the operation.
Kind reduce(const platform::KeychainError& e, Kind otherwise) {
  return e.kind == platform::KeychainError::Kind::Unavailable ? Kind::Unavailable : otherwise;
}

}  // namespace

// `code` is the stable machine code and `text` is the user message for the same kind.
const char* CredentialError::code() const {
  switch (kind) {
    case Kind::Unavailable:
      return "credential_unavailable";
    case Kind::Missing:
      return "credential_missing";
    case Kind::ReadFailed:
      return "credential_read_failed";
    case Kind::SaveFailed:
      return "credential_save_failed";
    case Kind::DeleteFailed:
      return "credential_delete_failed";
  }
  // Reached only for a value outside the named kinds.
  return "credential_read_failed";
}

const char* CredentialError::text() const {
  switch (kind) {
    case Kind::Unavailable:
      return "系统凭据存储不可用";
    case Kind::Missing:
      return "未提供 SSH 凭据";
    case Kind::ReadFailed:
      return "无法读取 SSH 凭据";
    case Kind::SaveFailed:
      return "无法保存 SSH 凭据";
    case Kind::DeleteFailed:
      return "无法删除 SSH 凭据";
  }
  return "无法读取 SSH 凭据";
}

std::string account_for(const util::Uuid& id, config::SshAuth kind) {
  return id.to_string() + ":" + config::to_string(kind);
}

util::Result<std::optional<Secret>, CredentialError> CredentialStore::get(std::string_view account) {
  auto read = keychain_->read(kService, account);
  if (!read) return fail(reduce(read.error(), Kind::ReadFailed));
  // A successful read with no item is an empty optional, not an error.
  if (!*read) return std::optional<Secret>();
  // The keychain's bytes are moved into the wiped Secret type.
  return std::optional<Secret>(Secret(std::move(**read)));
}

util::Result<void, CredentialError> CredentialStore::set(std::string_view account, std::string_view secret) {
  auto written = keychain_->write(kService, account, secret);
  if (!written) return fail(reduce(written.error(), Kind::SaveFailed));
  return {};
}

util::Result<void, CredentialError> CredentialStore::remove(std::string_view account) {
  auto removed = keychain_->remove(kService, account);
  if (!removed) return fail(reduce(removed.error(), Kind::DeleteFailed));
  return {};
}

util::Result<bool, CredentialError> CredentialStore::contains(std::string_view account) {
  auto found = keychain_->exists(kService, account);
  // A failure to check existence is reported as a read failure.
  if (!found) return fail(reduce(found.error(), Kind::ReadFailed));
  return *found;
}

util::Result<Secret, CredentialError> read_credential(CredentialStore& store, const util::Uuid& id,
                                                      config::SshAuth kind) {
  auto got = store.get(account_for(id, kind));
  if (!got) return util::err(got.error());
  // Unlike `get`, absence is an error here.
  if (!*got) return fail(Kind::Missing);
  return std::move(**got);
}

util::Result<void, CredentialError> save_credential(CredentialStore& store, const util::Uuid& id, config::SshAuth kind,
                                                    std::string_view secret) {
  return store.set(account_for(id, kind), secret);
}

util::Result<void, CredentialError> clear_credentials(CredentialStore& store, const util::Uuid& id) {
  // Stops at the first failure, so the private-key item is left in place when removing the
  // password item fails.
  if (auto r = store.remove(account_for(id, config::SshAuth::kPassword)); !r) return r;
  return store.remove(account_for(id, config::SshAuth::kPrivateKey));
}

util::Result<Secret, CredentialError> resolve_for_connect(CredentialStore& store, const util::Uuid& id,
                                                          config::SshAuth kind, std::optional<Secret> temporary,
                                                          bool save, bool credential_saved) {
  if (temporary) {
    if (save) {
      // On failure `temporary` is released here, which wipes it.
      if (auto stored = store.set(account_for(id, kind), temporary->view()); !stored) return util::err(stored.error());
    }
    // A typed secret is used whether or not it was saved.
    return std::move(*temporary);
  }
  if (credential_saved) {
    auto got = store.get(account_for(id, kind));
    if (!got) return util::err(got.error());
    // When the profile claims a saved item but the keychain has none, this falls through to the
    // defaults below instead of failing.
    if (*got) return std::move(**got);
  }
  if (kind == config::SshAuth::kPassword) return fail(Kind::Missing);
  // A key profile with no secret gets the empty one.
  return Secret();
}

}  // namespace ssh::credentials
