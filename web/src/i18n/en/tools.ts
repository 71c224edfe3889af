import type { Dictionary } from "../translate";

// Tool names, summaries and the tool pages.
export const tools: Dictionary = {
  "API 调试": "API Client",
  "数据库": "Database",
  "网络抓包": "Network Capture",
  "开发者工具箱": "Developer Toolbox",
  "写作与文档编辑": "Writing and document editing",
  "请求、环境与接口集合": "Requests, environments and collections",
  "连接、查询与数据浏览": "Connect, query and browse data",
  "本地代理、请求分析与重放": "Local proxy, request analysis and replay",
  "格式化、校验与结构浏览": "Format, validate and browse structure",
  "JWT、编解码、时间戳与 Hash": "JWT, encoding, timestamps and hashes",
  "远程终端与文件管理": "Remote terminal and file management",
  "这个工具的页面还在建设中。": "This tool's page is still being built.",
};
