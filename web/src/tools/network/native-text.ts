// The native side answers Chinese texts, some with a detail after a full-width colon
// ("无法导出 CA 证书：…"). In English the fixed part is looked up and the detail kept as
// it came.
import { t } from "../../i18n";

export function nativeText(text: string): string {
  const colon = text.indexOf("：");
  if (colon > 0) return t(text.slice(0, colon) + "：{0}", text.slice(colon + 1));
  return t(text);
}
