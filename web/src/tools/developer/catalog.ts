// The tools of the toolkit, in the order of the list, with the words the filter matches.
import { t } from "../../i18n";

export type ToolKey = "jwt" | "base64" | "url" | "html" | "hex" | "unicode" | "base64-file" | "timestamp" | "hash" | "uuid";

export interface ToolEntry {
  key: ToolKey;
  /** The name and a line about it, in the interface language. */
  name: () => string;
  summary: () => string;
  /** Further words the filter finds it by, in any language. */
  keywords: string;
}

export const TOOL_ENTRIES: readonly ToolEntry[] = [
  { key: "jwt", name: () => t("JWT"), summary: () => t("解码、验证和签发 JSON Web Token"), keywords: "jwt jws token 令牌 jose bearer sign verify 签名 验证" },
  { key: "base64", name: () => t("Base64"), summary: () => t("文本与 Base64 互转，含 URL 安全字母表"), keywords: "base64 base64url b64 编码 解码" },
  { key: "url", name: () => t("URL 编码"), summary: () => t("百分号编码，组件或整个 URL"), keywords: "url uri percent encode 百分号 转义 querystring" },
  { key: "html", name: () => t("HTML 实体"), summary: () => t("转义与还原 HTML 字符引用"), keywords: "html entity entities 实体 escape amp" },
  { key: "hex", name: () => t("十六进制"), summary: () => t("文本与十六进制字节互转"), keywords: "hex hexadecimal base16 十六进制 字节 bytes" },
  { key: "unicode", name: () => t("Unicode 转义"), summary: () => t("\\uXXXX、\\u{…} 与 &#x…; 转义"), keywords: "unicode escape 转义 codepoint 码点 \\u" },
  { key: "base64-file", name: () => t("Base64 与文件"), summary: () => t("把文件编码为 Base64，或把 Base64 保存为文件"), keywords: "base64 file 文件 save open 保存 打开 binary" },
  { key: "timestamp", name: () => t("时间戳转换"), summary: () => t("时间戳与日期互转，任意时区"), keywords: "timestamp unix epoch time date 时间 日期 时区 iso 8601 rfc 2822" },
  { key: "hash", name: () => t("哈希"), summary: () => t("MD5、SHA、BLAKE 与 HMAC，文本或文件"), keywords: "hash md5 sha sha1 sha256 sha512 sha3 blake2 blake3 hmac checksum 校验 摘要" },
  { key: "uuid", name: () => t("UUID"), summary: () => t("生成 v1/v4/v7 UUID，并解析已有的 UUID"), keywords: "uuid guid v4 v7 v1 唯一 标识" },
];

export const TOOL_KEYS: readonly ToolKey[] = TOOL_ENTRIES.map((e) => e.key);

/** The tools whose name, line or keywords hold every word of `query`. */
export function filterTools(query: string): ToolEntry[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return [...TOOL_ENTRIES];
  return TOOL_ENTRIES.filter((e) => {
    const hay = `${e.key} ${e.name()} ${e.summary()} ${e.keywords}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}
