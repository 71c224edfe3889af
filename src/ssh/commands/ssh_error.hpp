#pragma once
// The one error of every SSH and SFTP command, sent to the interface as
// {"code", "context", "details"} (details null unless a host key changed), and the
// checks every SSH command shares.

#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "ssh/credentials/credentials.hpp"
#include "ssh/known_hosts/host_key_error.hpp"
#include "ssh/local/local_error.hpp"
#include "ssh/session/session_state.hpp"
#include "ssh/sftp/sftp_error.hpp"
#include "ssh/transfer/transfer_error.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/result.hpp"

namespace ssh::commands {

inline constexpr std::string_view kSshWindow = "tool-ssh";

struct SshError {
  const char* code = "config";  // static text from a closed set
  std::string context;          // user-facing; never a secret
  std::optional<util::Json> details;

  static SshError config(std::string context) { return SshError{"config", std::move(context), std::nullopt}; }
  static SshError credential(const credentials::CredentialError& e);
  static SshError host(const known_hosts::HostKeyError& e);
  static SshError session(session::SessionError e);
  static SshError sftp(sftp::SftpError e) { return SshError{sftp::code(e), std::string(sftp::text(e)), std::nullopt}; }
  static SshError local(local::LocalError e) {
    return SshError{local::code(e), std::string(local::text(e)), std::nullopt};
  }

  static SshError transfer(const transfer::TransferError& e) { return SshError{e.code(), e.text(), std::nullopt}; }

  util::Json to_json() const;
};

template <class T = void>
using SshResult = util::Result<T, SshError>;

// A command's result as the dispatcher answers it: the value, or the error object.
lib::Reply to_reply(SshResult<util::Json> result);
lib::TextReply to_reply(SshResult<lib::JsonText> result);

// The window rule of the commands that receive the window: exactly "tool-ssh",
// checked before any argument is validated.
SshResult<> require_ssh_window(std::string_view window);

// Any standard UUID text form (hyphenated, 32 digits, braced, URN; either case);
// otherwise {"config", "无效的连接 ID"}.
SshResult<util::Uuid> parse_id(std::string_view text);

}  // namespace ssh::commands
