import type { Dictionary } from "../translate";

// The home window, the tool window frame, the account state and the appearances.
export const shell: Dictionary = {
  // Navigation and top bar
  "KAVO VELTO 首页": "KAVO VELTO home",
  "工作区": "Workspace",
  "工具中心": "Tool Center",
  "已安装": "Installed",
  "最近使用": "Recent",
  "设置": "Settings",
  "主导航": "Main navigation",
  "选择主题": "Choose theme",
  "已登录": "Signed in",
  "登录": "Sign in",
  "重试": "Retry",

  // Tool centre
  "本地优先的开发者工作台": "A local-first workbench for developers",
  "常用工具": "Everyday tools",
  "{0} 个已安装": { one: "{0} installed", other: "{0} installed" },
  "更多工具": "More tools",
  "添加工具": "Add tools",
  "工具市场即将开放": "The tool market opens soon",
  "添加工具，尚未开放": "Add tools, not open yet",
  "打开": "Open",
  "打开中…": "Opening…",
  "即将推出": "Coming soon",
  "打开{0}": "Open {0}",
  "{0}打开失败，请重新点击工具重试。": "{0} failed to open. Click the tool again to retry.",

  // Installed and recent
  "已安装工具": "Installed tools",
  "还没有最近使用的工具": "No recently used tools yet",

  // Settings
  "外观": "Appearance",
  "语言": "Language",
  "界面语言": "Interface language",
  "语言设置保存在本机，并同步到已打开的工具窗口。": "The language is saved on this computer and applied to open tool windows.",
  "跟随系统": "Follow system",
  "简体中文": "简体中文",
  "应用更新": "App updates",
  "账号": "Account",
  "配置同步已开启": "Settings sync is on",
  "工具清单与软件偏好将同步": "Your tool list and preferences are synced",
  "退出登录": "Sign out",
  "本地使用": "Using locally",
  "登录后可跨设备同步软件配置": "Sign in to sync settings across devices",
  "文档": "Documents",
  "仅保存在本机": "Kept on this computer only",
  "Markdown 正文与草稿不会上传到账号": "Markdown documents and drafts are never uploaded to your account",
  "本机": "This computer",
  "帮助与反馈": "Help and feedback",
  "遇到问题？": "Having a problem?",
  "可以附加脱敏诊断信息，帮助定位异常。": "You can attach redacted diagnostics to help find the cause.",
  "反馈问题": "Report a problem",

  // Account messages
  "账号操作失败：{0}": "Account request failed: {0}",
  "无法连接账号服务，配置暂存在本机。": "Can't reach the account service. Your settings are kept on this computer for now.",
  "登录已过期，请重新登录。": "Your session has expired. Please sign in again.",
  "已在本机退出登录，但未能通知账号服务。": "Signed out on this computer, but the account service could not be told.",

  // Tool window frame
  "正在打开{0}": "Opening {0}",
  "关闭{0}窗口": "Close the {0} window",
  "关闭工具窗口": "Close tool window",
  "{0}页面加载失败：{1}": "The {0} page failed to load: {1}",

  // Appearances
  "霜银": "Frost Silver",
  "石墨": "Graphite",
  "绯霞": "Crimson Glow",
  "海盐": "Sea Salt",
  "珊瑚玻璃": "Coral Glass",
  "无色玻璃": "Clear Glass",
  "雾境山海": "Misty Landscape",
  "深海潮汐": "Deep Ocean Tide",
  "森野薄雾": "Forest Mist",
  "雪境晨光": "Snowy Dawn",
};
