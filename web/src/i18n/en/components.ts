import type { Dictionary } from "../translate";

// Shared components.
export const components: Dictionary = {
  "关闭": "Close",
  "加载中…": "Loading…",
  "取消": "Cancel",
  "确定": "OK",
  // Library and engine errors
  "原始信息": "Original message",
  "连接被拒绝：这个地址和端口上没有服务在监听": "Connection refused: nothing is listening at this address and port",
  "无法连接到服务器：连接被拒绝或服务器无法到达": "Could not connect: the connection was refused or the server cannot be reached",
  "认证失败：用户名或密码不正确": "Authentication failed: the user name or password is wrong",
  "找不到主机：主机名无法解析": "Unknown host: the host name could not be resolved",
  "连接超时：服务器没有在限定时间内响应": "Timed out: the server did not answer in time",
  "服务器的 TLS 证书无法验证": "The server's TLS certificate could not be verified",
  "服务器断开了连接，没有返回响应": "The server closed the connection without an answer",
  // Code editors
  "Tab 键缩进；按 Esc 再按 Tab 离开编辑器，或按 Ctrl+M 切换 Tab 键的作用": "Tab indents; press Esc then Tab to leave the editor, or Ctrl+M to switch what Tab does",
  "离开编辑器": "leave the editor",
  "切换编辑器中 Tab 键的作用（缩进或移动焦点）": "switch Tab in editors between indenting and moving focus",
};
