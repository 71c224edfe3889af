// The native side answers Chinese sentences: fixed ones, ones with a detail after a
// full-width colon ("无法连接 PostgreSQL：…") and a few with a number or a version
// inside. In English the fixed part is looked up and the rest kept as it came.
import { t } from "../../i18n";

// A pattern, its dictionary key and, where the count is not the first part, the order of
// the parts as arguments (the first argument picks the English singular or plural).
const INSIDE: [RegExp, string, number[]?][] = [
  [/^(PostgreSQL .+|SQLite .+|MySQL .+|.+) · (\d+)(\+?) 张表$/s, "{2} · {0}{1} 张表", [2, 3, 1]],
  [/^连接超时（(\d+) 秒），请检查主机与端口：(.*)$/s, "连接超时（{0} 秒），请检查主机与端口：{1}"],
  [/^连接超时（(\d+) 毫秒），请检查主机与端口：(.*)$/s, "连接超时（{0} 毫秒），请检查主机与端口：{1}"],
  [/^连接超时必须在 (\d+) 秒 到 (\d+) 秒 之间$/s, "连接超时必须在 {0} 秒 到 {1} 秒 之间"],
  [/^数据库连接超过 (\d+) 个，无法保存$/s, "数据库连接超过 {0} 个，无法保存"],
  [/^数据库连接的 connect_timeout_ms 必须是 (\d+)–(\d+) 之间的整数$/s, "数据库连接的 connect_timeout_ms 必须是 {0}–{1} 之间的整数"],
  [/^数据库连接的 ssl\.(\w+) 必须是布尔值$/s, "数据库连接的 ssl.{0} 必须是布尔值"],
  [/^数据库连接的 ssl\.(\w+) 必须是字符串$/s, "数据库连接的 ssl.{0} 必须是字符串"],
  [/^数据库连接的 ssl\.(\w+) 超过 (\d+) 个字符$/s, "数据库连接的 ssl.{0} 超过 {1} 个字符"],
  [/^数据库标签超过 (\d+) 条，无法保存$/s, "数据库标签超过 {0} 条，无法保存"],
  [/^数据库查询历史超过 (\d+) 条，无法保存$/s, "数据库查询历史超过 {0} 条，无法保存"],
  [/^数据库隐藏表清单超过 (\d+) 条，无法保存$/s, "数据库隐藏表清单超过 {0} 条，无法保存"],
  [/^数据库隐藏表清单里的表名超过 (\d+) 个字符，无法保存$/s, "数据库隐藏表清单里的表名超过 {0} 个字符，无法保存"],
];

export function nativeText(text: string): string {
  for (const [pattern, key, order] of INSIDE) {
    const m = pattern.exec(text);
    if (m) return t(key, ...(order ? order.map((i) => m[i]!) : m.slice(1)));
  }
  const colon = text.indexOf("：");
  if (colon > 0) return t(text.slice(0, colon) + "：{0}", text.slice(colon + 1));
  return t(text);
}
