// Errors that libraries and database engines word themselves (libcurl, libpq, the MySQL
// client) reach the page in English inside a native text. For the common ones the page
// shows a summary in the interface language, with the full text one click away.

export type EngineProblem = "refused" | "unreachable" | "authentication" | "unknown_host" | "timeout" | "certificate" | "closed";

// In order: the first that matches names the problem.
const PATTERNS: [EngineProblem, RegExp][] = [
  ["authentication", /password authentication failed|authentication failed|access denied for user|no password supplied|fe_sendauth/i],
  ["unknown_host", /could not resolve host|could not translate host name|unknown (?:mysql |mariadb )?server host|name or service not known|temporary failure in name resolution|no address associated with hostname/i],
  ["timeout", /timed out|timeout expired|\(110\)/i],
  ["refused", /connection refused|\(111\)/i],
  ["certificate", /ssl certificate problem|certificate verify failed|self[- ]signed certificate|unable to get local issuer/i],
  ["closed", /empty reply from server|connection reset by peer|server closed the connection unexpectedly|lost connection to (?:mysql |mariadb )?server/i],
  ["unreachable", /couldn't connect to server|could not connect to server|can't connect to (?:mysql |mariadb )?server|network is unreachable|no route to host/i],
];

/** What a library's or engine's error text is about, when it is one of the common failures. */
export function engineProblem(text: string): EngineProblem | null {
  // Only text in a library's own words: a sentence of the page's own is not summarised.
  if (!/[a-z]{3}/i.test(text)) return null;
  for (const [problem, pattern] of PATTERNS) if (pattern.test(text)) return problem;
  return null;
}

/** The Chinese source text of each summary (translated with t() where it is shown). */
export const ENGINE_SUMMARY: Record<EngineProblem, string> = {
  refused: "连接被拒绝：这个地址和端口上没有服务在监听",
  unreachable: "无法连接到服务器：连接被拒绝或服务器无法到达",
  authentication: "认证失败：用户名或密码不正确",
  unknown_host: "找不到主机：主机名无法解析",
  timeout: "连接超时：服务器没有在限定时间内响应",
  certificate: "服务器的 TLS 证书无法验证",
  closed: "服务器断开了连接，没有返回响应",
};

/**
 * What a failed file call of the shell ("fs.read_text_file" and the others) is about,
 * as the Chinese source text of a summary (translated with t() where it is shown).
 */
export function fileCallSummary(text: string): string {
  if (/^forbidden path/.test(text)) return "这个文件不在允许访问的范围内，请通过对话框选择";
  if (/larger than 32 MiB/.test(text)) return "文件超过 32 MiB";
  if (/No such file or directory/.test(text)) return "文件不存在";
  if (/Permission denied/.test(text)) return "没有权限访问这个文件";
  if (/not a regular file|Is a directory/.test(text)) return "这不是普通文件";
  if (/valid UTF-8/.test(text)) return "文件不是 UTF-8 文本";
  return "文件操作失败";
}
