import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../src/i18n";
import { describeSync } from "../src/shell/sync";

describe("describeSync", () => {
  beforeEach(() => {
    const stored = new Map<string, string>();
    vi.stubGlobal("localStorage", {
      getItem: (k: string) => stored.get(k) ?? null,
      setItem: (k: string, v: string) => void stored.set(k, v),
      removeItem: (k: string) => void stored.delete(k),
    });
  });
  afterEach(() => {
    setLanguage(null);
    vi.unstubAllGlobals();
  });
  const cases = [
    { name: "nothing to say", result: { pull: 3, push: 2 }, zh: [], en: [] },
    {
      name: "one replaced edit",
      result: { pull: 1, push: 0, replaced: 1 },
      zh: ["另一台设备较新的版本替换了本机 1 处未同步的修改"],
      en: ["1 edit made here and not yet synced was replaced by a newer version from another device"],
    },
    {
      name: "several, and a record left behind",
      result: { pull: 3, push: 1, replaced: 2, too_big: [{ tool_id: "api", record_id: "big" }] },
      zh: ["另一台设备较新的版本替换了本机 2 处未同步的修改", "记录 api/big 太大，服务器不接收，仍只保存在本机"],
      en: [
        "2 edits made here and not yet synced were replaced by a newer version from another device",
        "Record api/big is too large for the server and stays on this device only",
      ],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      setLanguage("zh-CN");
      expect(describeSync(c.result)).toEqual(c.zh);
      setLanguage("en-US");
      expect(describeSync(c.result)).toEqual(c.en);
    });
  }
});
