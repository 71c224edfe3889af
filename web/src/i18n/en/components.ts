import type { Dictionary } from "../translate";

// Shared components.
export const components: Dictionary = {
  "关闭": "Close",
  "加载中…": "Loading…",
  "取消": "Cancel",
  "确定": "OK",
  // Code editors
  "Tab 键缩进；按 Esc 再按 Tab 离开编辑器，或按 Ctrl+M 切换 Tab 键的作用": "Tab indents; press Esc then Tab to leave the editor, or Ctrl+M to switch what Tab does",
  "离开编辑器": "leave the editor",
  "切换编辑器中 Tab 键的作用（缩进或移动焦点）": "switch Tab in editors between indenting and moving focus",
};
