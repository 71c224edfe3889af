// The native side answers Chinese texts, some with a detail after a full-width colon
// ("请求失败：…") or a name inside ("请求头 X 的值无效"). In English the fixed part is
// looked up and the detail kept as it came.
import { t } from "../../i18n";

const INSIDE: [RegExp, string][] = [[/^请求头 (.*) 的值无效$/s, "请求头 {0} 的值无效"]];

// Native texts shown in other words: the page writes sizes in binary units, as the limit
// (104,857,600 bytes) is.
const SHOWN_AS: Readonly<Record<string, string>> = { "上传文件不能超过 100 MB：{0}": "上传文件不能超过 100 MiB：{0}" };

export function nativeText(text: string): string {
  for (const [pattern, key] of INSIDE) {
    const m = pattern.exec(text);
    if (m) return t(key, m[1]!);
  }
  const colon = text.indexOf("：");
  if (colon > 0) {
    const fixed = text.slice(0, colon) + "：{0}";
    return t(SHOWN_AS[fixed] ?? fixed, text.slice(colon + 1));
  }
  return t(text);
}
