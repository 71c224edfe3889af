#pragma once
// The Network tool's commands: start, status, clear, stop and CA export of a capture.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "mitm/ca.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"

namespace lib {
class Dispatcher;
}
namespace state {
class AppState;
}

namespace commands {

inline constexpr std::string_view kCaptureReadFailedText = "抓包记录读取失败";
inline constexpr std::string_view kCaptureClearFailedText = "抓包记录清理失败";
inline constexpr std::string_view kNoCaDestinationText = "未选择 CA 证书保存位置";
inline constexpr std::string_view kCaDestinationNotChosenText = "请通过保存对话框选择 CA 证书的保存位置";
inline constexpr std::string_view kProxyOffWarningText =
    "系统代理已关闭或被其他软件修改，Chrome 请求可能未经过本工具。请停止后重新开始抓包。";

// Takes the running capture out of its slot, signals its engine to stop and restores a
// system proxy it had taken over. Answers "restored", "changed_externally" or
// "not_managed" (also when no capture runs).
boost::asio::awaitable<util::Result<std::string>> stop_network_capture_runtime(platform::Shell& shell,
                                                                               state::AppState& state);

// The capture's CA (mitm::ensure_ca) under the state's CA lock: a start and an export
// at the same moment, on a fresh data directory, make one pair and both use it.
// Blocking.
util::Result<mitm::CaFiles> load_capture_ca(state::AppState& state, const std::filesystem::path& data_dir);

void register_capture_commands(lib::Dispatcher& dispatcher);

}  // namespace commands
