// The native side answers Chinese texts, some with a detail after a full-width colon
// ("图片不存在：…"). In English the fixed part is looked up and the detail kept as it came.
import { t } from "../../i18n";

const INSIDE: [RegExp, string][] = [[/^文件已移动到 (.*)，但文件列表更新失败：(.*)；请手动找回文件$/s, "文件已移动到 {0}，但文件列表更新失败：{1}；请手动找回文件"]];

export function nativeText(text: string): string {
  for (const [pattern, key] of INSIDE) {
    const m = pattern.exec(text);
    if (m) return t(key, m[1]!, m[2]!);
  }
  const colon = text.indexOf("：");
  if (colon > 0) return t(text.slice(0, colon) + "：{0}", text.slice(colon + 1));
  return t(text);
}
