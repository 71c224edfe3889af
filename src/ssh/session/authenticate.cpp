#include "ssh/session/authenticate.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "util/utf8.hpp"

namespace ssh::session {
namespace {

using Kind = SessionTransportError::Kind;
constexpr std::string_view kOpenSshArmour = "-----BEGIN OPENSSH PRIVATE KEY-----";

util::Result<void, SessionTransportError> auth_result(int rc) {
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    return util::err(SessionTransportError{Kind::AuthenticationRejected, {}, {}});
  }
  return util::err(SessionTransportError{Kind::Protocol, {}, {}});
}

// The key file's text, wiped when it goes.
struct KeyText {
  std::string text;
  ~KeyText() { credentials::wipe_string(text); }
};

bool read_key_file(const std::string& path, KeyText& out) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxKeyFileBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.text.reserve(size);
  out.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && out.text.size() <= kMaxKeyFileBytes;
}

bool has_openssh_armour(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with(kOpenSshArmour);
}

}  // namespace

net::awaitable<util::Result<void, SessionTransportError>> authenticate_password(Connection& connection,
                                                                                std::string username,
                                                                                const credentials::Secret& password) {
  KeyText copy{std::string(password.view())};
  const int rc = co_await drive(
      connection, [&] { return ssh_userauth_password(connection.get(), username.c_str(), copy.text.c_str()); });
  co_return auth_result(rc);
}

util::Result<KeyPtr, SessionTransportError> load_private_key(const std::optional<std::string>& key_path,
                                                             const credentials::Secret& passphrase) {
  const auto invalid = util::err(SessionTransportError{Kind::InvalidPrivateKey, {}, {}});
  if (!key_path) return invalid;
  KeyText file;
  if (!read_key_file(*key_path, file) || !util::is_valid_utf8(file.text) || !has_openssh_armour(file.text)) {
    return invalid;
  }
  KeyText pass{std::string(passphrase.view())};
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(file.text.c_str(), pass.text.c_str(), nullptr, nullptr, &raw) != SSH_OK) {
    return invalid;
  }
  return KeyPtr(raw);
}

net::awaitable<util::Result<void, SessionTransportError>> authenticate_private_key(Connection& connection,
                                                                                   std::string username, ssh_key key) {
  // libssh picks rsa-sha2-512/256 from the server's "server-sig-algs" itself.
  const int rc =
      co_await drive(connection, [&] { return ssh_userauth_publickey(connection.get(), username.c_str(), key); });
  co_return auth_result(rc);
}

}  // namespace ssh::session
