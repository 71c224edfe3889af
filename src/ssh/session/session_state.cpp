#include "ssh/session/session_state.hpp"

#include <array>

namespace ssh::session {
namespace {

constexpr std::array<std::string_view, 7> kStateNames = {
    "connecting", "awaiting_host_confirmation", "authenticating", "connected", "disconnecting", "closed", "failed",
};

constexpr Transition S = Transition::kSame;
constexpr Transition Y = Transition::kAllowed;
constexpr Transition N = Transition::kRefused;

// Rows: current state; columns: requested state (declaration order).
constexpr std::array<std::array<Transition, 7>, 7> kTable = {{
    {S, Y, Y, N, Y, N, Y},  // connecting
    {N, S, Y, N, Y, N, Y},  // awaiting_host_confirmation
    {N, N, S, Y, Y, N, Y},  // authenticating
    {N, N, N, S, Y, Y, Y},  // connected
    {N, N, N, N, S, Y, Y},  // disconnecting
    {N, N, N, N, N, S, N},  // closed
    {N, N, N, N, N, N, S},  // failed
}};

}  // namespace

std::string_view to_string(SessionState state) { return kStateNames[static_cast<std::size_t>(state)]; }

Transition transition(SessionState from, SessionState to) {
  return kTable[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

std::string_view text(SessionError error) {
  switch (error) {
    case SessionError::TooManySessions:
      return "活动 SSH 会话已达到 10 个上限";
    case SessionError::NotFound:
      return "SSH 会话不存在";
    case SessionError::WrongOwner:
      return "SSH 会话属于另一个窗口";
    case SessionError::InvalidState:
      return "SSH 会话当前不能执行此操作";
    case SessionError::InputTooLarge:
      return "终端输入超过 64 KiB";
    case SessionError::QueueFull:
      return "SSH 会话命令队列已满";
    case SessionError::Closed:
      return "SSH 会话已经关闭";
    case SessionError::OutputPending:
      return "上一块终端输出尚未确认";
    case SessionError::StaleAcknowledgement:
      return "终端输出确认序号已过期";
  }
  return "SSH 会话当前不能执行此操作";
}

}  // namespace ssh::session
