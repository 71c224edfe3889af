#pragma once
// The eight profile and credential commands. Each answers the JSON result or an
// SshError; the six that change or list the file hold the config gate from before
// the load until after the save. Where both stores change, the keychain goes first,
// and a keychain failure leaves the file untouched.
//
// Synchronous: they block the calling thread on the file and the keychain.

#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "ssh/commands/ssh_error.hpp"
#include "ssh/config/connection.hpp"
#include "ssh/credentials/credentials.hpp"

namespace ssh::commands {

using credentials::CredentialStore;

SshResult<util::Json> ssh_list_connections(const platform::Shell& shell);
SshResult<util::Json> ssh_save_connection(const platform::Shell& shell, config::SshConnection connection);
SshResult<util::Json> ssh_duplicate_connection(const platform::Shell& shell, std::string_view connection_id);
SshResult<util::Json> ssh_delete_connection(const platform::Shell& shell, CredentialStore& store,
                                            std::string_view connection_id);
// The one of the eight that checks the window (the secret leaves the native side).
SshResult<util::Json> ssh_read_credential(std::string_view window, const platform::Shell& shell, CredentialStore& store,
                                          std::string_view connection_id, config::SshAuth auth);
// `secret` is wiped as the command takes it over.
SshResult<util::Json> ssh_save_credential(const platform::Shell& shell, CredentialStore& store,
                                          std::string_view connection_id, std::string&& secret);
SshResult<util::Json> ssh_clear_credential(const platform::Shell& shell, CredentialStore& store,
                                           std::string_view connection_id);
SshResult<util::Json> ssh_credential_status(CredentialStore& store, std::string_view connection_id,
                                            config::SshAuth auth);

}  // namespace ssh::commands
