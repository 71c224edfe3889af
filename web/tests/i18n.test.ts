import { describe, expect, it } from "vitest";
import { format, resolveLanguage, translate, type Dictionary } from "../src/i18n/translate";

const dict: Dictionary = {
  "{0} 个已安装": { one: "{0} installed tool", other: "{0} installed tools" },
  "正在打开{0}": "Opening {0}",
  "{0}打开失败，请重新点击工具重试。": "{0} failed to open. Click the tool again to retry.",
  "顺序 {1} {0}": "order {0} {1}",
};

describe("translate", () => {
  const cases: { name: string; dict: Dictionary | null; zh: string; args: (string | number)[]; want: string }[] = [
    { name: "plural one", dict, zh: "{0} 个已安装", args: [1], want: "1 installed tool" },
    { name: "plural other", dict, zh: "{0} 个已安装", args: [7], want: "7 installed tools" },
    { name: "plural zero is other", dict, zh: "{0} 个已安装", args: [0], want: "0 installed tools" },
    { name: "plural fraction is other", dict, zh: "{0} 个已安装", args: [1.5], want: "1.5 installed tools" },
    { name: "plural from a numeric text", dict, zh: "{0} 个已安装", args: ["1"], want: "1 installed tool" },
    { name: "plural without argument is other", dict, zh: "{0} 个已安装", args: [], want: "{0} installed tools" },
    { name: "placeholder", dict, zh: "正在打开{0}", args: ["API 调试"], want: "Opening API 调试" },
    { name: "placeholders by index", dict, zh: "顺序 {1} {0}", args: ["a", "b"], want: "order a b" },
    { name: "missing argument stays", dict, zh: "顺序 {1} {0}", args: ["a"], want: "order a {1}" },
    { name: "missing entry keeps the Chinese", dict, zh: "没有这一条{0}", args: [3], want: "没有这一条3" },
    { name: "Chinese fills placeholders", dict: null, zh: "正在打开{0}", args: ["数据库"], want: "正在打开数据库" },
    { name: "Chinese never picks a plural", dict: null, zh: "{0} 个已安装", args: [1], want: "1 个已安装" },
    { name: "inherited keys are not entries", dict, zh: "constructor", args: [], want: "constructor" },
    { name: "an argument holding a placeholder is not expanded again", dict, zh: "正在打开{0}", args: ["{0}"], want: "Opening {0}" },
  ];
  for (const c of cases) {
    it(c.name, () => expect(translate(c.dict, c.zh, c.args)).toBe(c.want));
  }

  it("format leaves text without arguments untouched", () => {
    expect(format("{0} and {x}", [])).toBe("{0} and {x}");
  });
});

describe("resolveLanguage", () => {
  const cases: [string | null, string, string][] = [
    ["zh-CN", "en-US", "zh-CN"],
    ["en-US", "zh-CN", "en-US"],
    [null, "zh-CN", "zh-CN"],
    [null, "zh-TW", "zh-CN"],
    [null, "zh", "zh-CN"],
    [null, "en-GB", "en-US"],
    [null, "de-DE", "en-US"],
    [null, "", "en-US"],
    // Anything but the two stored values follows the system.
    ["en", "zh-CN", "zh-CN"],
    ["zh-cn", "en-US", "en-US"],
    ["", "zh-HK", "zh-CN"],
    ["system", "fr", "en-US"],
  ];
  for (const [stored, system, want] of cases) {
    it(`${JSON.stringify(stored)} with system ${system || "(none)"}`, () => expect(resolveLanguage(stored, system)).toBe(want));
  }
});
