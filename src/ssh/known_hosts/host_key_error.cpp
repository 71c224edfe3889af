/*
 * Maps each host-key error kind to its user-facing message; a value outside the named kinds gets
 * the storage message.
 */
#include "ssh/known_hosts/host_key_error.hpp"

namespace ssh::known_hosts {

std::string_view HostKeyError::text() const {
  switch (kind) {
    case Kind::InvalidHost:
      return "无效的 SSH 主机名";
    case Kind::InvalidPort:
      return "无效的 SSH 端口";
    case Kind::InvalidAlgorithm:
      return "无效的 SSH 主机密钥算法";
    case Kind::InvalidKey:
      return "无效的 SSH 主机公钥";
    case Kind::Changed:
      return "已保存的 SSH 主机密钥已变化";
    case Kind::Rejected:
      return "主机密钥已拒绝";
    case Kind::DecisionTimeout:
      return "主机密钥确认超时";
    case Kind::DecisionCanceled:
      return "主机密钥确认已取消";
    case Kind::WrongOwner:
      return "该窗口无权决定此主机密钥";
    case Kind::UnknownChallenge:
      return "主机密钥确认不存在或已处理";
    case Kind::PublisherClosed:
      return "主机密钥确认窗口已关闭";
    case Kind::InvalidStore:
      return "已知主机文件格式无效";
    case Kind::Storage:
      return "无法读写已知主机文件";
  }
  // Reached only for a value outside the named kinds.
  return "无法读写已知主机文件";
}

}  // namespace ssh::known_hosts
