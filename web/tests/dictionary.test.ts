// Every visible text is written in Chinese and goes through t(); English needs an entry
// for each. The sources are scanned for t("…") literals, and the texts that reach t()
// from data (tool names, summaries, appearance names) are checked from their tables.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { en, parts } from "../src/i18n/en";
import { APPEARANCES } from "../src/shell/appearance";
import { SHORT_TITLES, TOOLS } from "../src/shell/tools";

const SRC = join(__dirname, "..", "src");
const CJK = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/;

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "en" ? [] : sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

function literals(): { text: string; where: string }[] {
  const out: { text: string; where: string }[] = [];
  const call = /(?<![\w$.])t\(\s*(["'`])((?:\\.|(?!\1)[^\\])*)\1/g;
  for (const file of sources(SRC)) {
    const code = readFileSync(file, "utf8");
    for (const m of code.matchAll(call)) {
      const quote = m[1];
      const text = JSON.parse(`"${m[2]!.replace(/\\'/g, "'").replace(/"/g, '\\"')}"`) as string;
      const line = code.slice(0, m.index).split("\n").length;
      out.push({ text: quote === "`" ? `\`${text}\`` : text, where: `${relative(SRC, file)}:${line}` });
    }
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...new Set(text.match(/\{\d+\}/g) ?? [])].sort();
}

describe("English dictionary", () => {
  const found = literals();

  it("finds the texts of the sources", () => {
    expect(found.length).toBeGreaterThan(60);
  });

  it("has no template literals in t(), whose text could not be looked up", () => {
    expect(found.filter((f) => f.text.startsWith("`")).map((f) => f.where)).toEqual([]);
  });

  it("has an entry for every Chinese text passed to t()", () => {
    const missing = found.filter((f) => CJK.test(f.text) && !(f.text in en)).map((f) => `${f.where}  ${f.text}`);
    expect(missing).toEqual([]);
  });

  it("has an entry for every Chinese tool name, summary, short title and appearance name", () => {
    const texts = [
      ...TOOLS.flatMap((tool) => [tool.name, tool.summary]),
      ...Object.values(SHORT_TITLES),
      ...APPEARANCES.map((a) => a.name),
    ];
    expect(texts.filter((text) => CJK.test(text!) && !(text! in en))).toEqual([]);
  });

  it("keeps the placeholders of each text and has no Chinese left in English", () => {
    const bad: string[] = [];
    for (const [zh, entry] of Object.entries(en)) {
      const forms = typeof entry === "string" ? [entry] : [entry.one, entry.other];
      for (const form of forms) {
        if (placeholders(form).join() !== placeholders(zh).join()) bad.push(`${zh} -> ${form} (placeholders)`);
        // A language's own name ("简体中文") is the one text that stays as it is.
        if (CJK.test(form) && form !== zh) bad.push(`${zh} -> ${form} (Chinese)`);
      }
    }
    expect(bad).toEqual([]);
  });

  it("gives a singular and a plural form to every count of things", () => {
    // A count first ("{0} 项", "已载入 {0} 项") before an English noun in the plural needs
    // both forms; a fixed limit ("more than {0}", "at most {0}") is never one, nor is a
    // position ("第 {0} 个字符": "character {0}").
    const counted = /(?<!第 ?)\{0\}\+? ?(个|项|行|条|张|字|次)/;
    const nounAfterCount = /\{0\}\S* (?:more )?[a-z]+s\b/;
    const limit = /\b(more than|at most|longer than|first) \{0\}/i;
    const single = Object.entries(en).filter(
      ([zh, entry]) => typeof entry === "string" && counted.test(zh) && nounAfterCount.test(entry) && !limit.test(entry),
    );
    expect(single.map(([zh]) => zh)).toEqual([]);
  });

  it("gives every text one English form across the area files", () => {
    const seen = new Map<string, string>();
    const conflicts: string[] = [];
    for (const [area, dict] of Object.entries(parts)) {
      for (const [zh, entry] of Object.entries(dict)) {
        const text = JSON.stringify(entry);
        const before = seen.get(zh);
        if (before !== undefined && before !== text) conflicts.push(`${area}: ${zh}`);
        seen.set(zh, text);
      }
    }
    expect(conflicts).toEqual([]);
  });
});
