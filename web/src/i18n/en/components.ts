import type { Dictionary } from "../translate";

// Shared components.
export const components: Dictionary = {
  "关闭": "Close",
  "加载中…": "Loading…",
  "取消": "Cancel",
  "确定": "OK",
};
