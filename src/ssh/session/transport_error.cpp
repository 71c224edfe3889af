/*
 * Turns a SessionTransportError into two outputs: a short code for the interface and a fixed
 * context text for the user. Both switch on `kind` alone, except that HostKey errors defer to the
 * host-key kind and Connect errors append `connect_kind`.
 */
#include "ssh/session/transport_error.hpp"

namespace ssh::session {

const char* host_key_code(const known_hosts::HostKeyError& e) {
  using K = known_hosts::HostKeyError::Kind;
  switch (e.kind) {
    case K::Changed:
      return "host_key_changed";
    case K::Rejected:
      return "host_key_rejected";
    case K::DecisionTimeout:
      return "host_key_timeout";
    // Every host-key kind other than Changed, Rejected and DecisionTimeout shares the generic
    // "host_trust" code.
    default:
      return "host_trust";
  }
}

const char* SessionTransportError::code() const {
  switch (kind) {
    case Kind::HostKey:
      return host_key_code(host_key);
    case Kind::ConnectTimeout:
      return "connect_timeout";
    case Kind::Connect:
      return "connect";
    case Kind::Protocol:
      return "protocol";
    case Kind::AuthenticationRejected:
      return "authentication";
    case Kind::InvalidPrivateKey:
      return "private_key";
    case Kind::PtyRejected:
      return "pty";
  }
  // Reached only when `kind` holds a value outside the enum; such an error is reported as a
  // protocol failure.
  return "protocol";
}

std::string SessionTransportError::safe_context() const {
  switch (kind) {
    case Kind::HostKey:
      // A changed key gets its own fixed text; every other host-key kind uses the text the
      // HostKeyError supplies.
      if (host_key.kind == known_hosts::HostKeyError::Kind::Changed) return "主机密钥已变化，连接已阻止";
      return std::string(host_key.text());
    case Kind::ConnectTimeout:
      return "SSH 连接超时";
    case Kind::Connect:
      // Only the Connect kind adds variable text, and that text is the short category kept in
      // `connect_kind`.
      return "无法建立 SSH 网络连接：" + connect_kind;
    case Kind::Protocol:
      return "SSH 协议连接失败";
    case Kind::AuthenticationRejected:
      return "SSH 认证失败";
    case Kind::InvalidPrivateKey:
      return "私钥格式或口令无效";
    case Kind::PtyRejected:
      return "远程服务器拒绝终端请求";
  }
  return "SSH 协议连接失败";
}

}  // namespace ssh::session
