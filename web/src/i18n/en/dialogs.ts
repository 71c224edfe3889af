import type { Dictionary } from "../translate";

// The dialogs: sign-in, theme, feedback, crash report, updates.
export const dialogs: Dictionary = {
  "主题": "Theme",
  "程序上次异常退出": "The app quit unexpectedly last time",
  "反馈问题": "Report a problem",
};
