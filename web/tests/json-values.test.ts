// The JSON / YAML tool never changes a value without a word: conversions are exact or
// refused with the reason, formatting YAML is checked against the source, automatic
// detection does not take converted YAML for broken JSON, and expensive jobs leave the
// page's thread. Cases named by an id are small copies of yaml-test-suite cases (the
// suite itself stays outside the repository).
import { describe, expect, it } from "vitest";
import { parseAllDocuments } from "yaml";
import { analyse, runJob, type JobResult } from "../src/tools/json/engine";
import { runsInPage } from "../src/tools/json/jobs";
import { problemText } from "../src/tools/json/texts";
import { formatYaml, MAX_ALIAS_EXPANSIONS, yamlToJson } from "../src/tools/json/yaml-read";
import { SUITE } from "./fixtures/yaml-suite";

/** The documents' values as the `yaml` package reads them, for comparing two texts. */
const values = (text: string) => parseAllDocuments(text).map((d) => JSON.stringify(d.toJS({ mapAsMap: true }), (_k, v) => (v instanceof Map ? [...v] : v)));

function convert(text: string): JobResult {
  return runJob({ op: "convert", text, from: "yaml", indent: "2", memo: null });
}

describe("YAML formatting keeps every value", () => {
  const cases: [string, string][] = [
    ["block scalar with an indentation indicator", "t: |2\n    two extra\n  base\n"],
    ...Object.entries(SUITE),
    ["anchors and an alias", "base: &b {x: 1}\nuse: *b\n"],
    ["binary", "pic: !!binary |\n  R0lGODlhDAAMAIQAAP//9/X17unp5WZmZgAAAOfn515eXvPz7Y6OjuDg4J+fn5\n"],
  ];
  for (const indent of [2, 4] as const) {
    it.each(cases)(`%s at ${indent} spaces: same values, or refused`, (_name, text) => {
      let out: string;
      try {
        out = formatYaml(text, indent, false);
      } catch (e) {
        // A refusal says why in the interface's words, and the document stays.
        expect((e as { code: string }).code).toMatch(/^yaml:format-/);
        expect(problemText(e as never)).not.toBe("YAML 语法错误");
        return;
      }
      expect(values(out)).toEqual(values(text));
    });
  }

  it("refuses the block scalar at 4 spaces and names the entry", () => {
    const r = runJob({ op: "format", text: "t: |2\n    two extra\n  base\n", syntax: "yaml", indent: "4", minify: false, sortKeys: false });
    expect(r.op).toBe("failed");
    if (r.op === "failed") expect(problemText(r.error)).toBe("重排会改变 $.t 的值，文档没有改动");
  });
});

describe("YAML to JSON is exact or says why", () => {
  it.each([
    ["E76Z", SUITE.E76Z, { a: "b", b: "a" }],
    ["M7A3", SUITE.M7A3, ["Bare document", "%!PS-Adobe-2.0 # Not the first line\n"]],
    ["alias keys beside quoted ones, spaces before colons", `"top1" : \n  "key1" : &alias1 scalar1\ntop3: &node3 \n  *alias1 : scalar3\n`, { top1: { key1: "scalar1" }, top3: { scalar1: "scalar3" } }],
    ["ordered map", "--- !!omap\n- a: 65\n- b: 63\n", { a: 65, b: 63 }],
    ["pairs keep repeated keys", "--- !!pairs\n- a: 1\n- a: 2\n", [{ a: 1 }, { a: 2 }]],
    ["explicit empty document", "---\n", null],
    ["binary as its Base64 text", "pic: !!binary |\n  R0lGODlh\n  DAAMAIQA\n", { pic: "R0lGODlhDAAMAIQA" }],
  ])("%s", (_name, text, want) => {
    const r = convert(text);
    expect(r.op).toBe("convert");
    if (r.op === "convert") expect(JSON.parse(r.text as string)).toEqual(want);
  });

  // Under the test runner's module wrappers this takes seconds; the page runs it in the worker.
  it("an alias bomb stops at the cap with a clear reason", { timeout: 120_000 }, () => {
    const level = (name: string, of: string) => `${name}: &${name} [${Array(9).fill(of).join(",")}]\n`;
    let bomb = level("a", '"lol"');
    for (const [n, prev] of [["b", "a"], ["c", "b"], ["d", "c"], ["e", "d"], ["f", "e"], ["g", "f"]]) bomb += level(n!, "*" + prev);
    expect(bomb.length).toBeLessThan(400);
    const r = convert(bomb);
    expect(r.op).toBe("failed");
    if (r.op === "failed") {
      expect(r.error.code).toBe("yaml:alias-limit");
      expect(problemText(r.error)).toContain(String(MAX_ALIAS_EXPANSIONS));
    }
  });

  it("writes the keys of JSON in the order of the ordered map", () => {
    expect(yamlToJson("--- !!omap\n- z: 1\n- a: 2\n", "").text).toBe('{"z":1,"a":2}');
  });
});

describe("automatic detection", () => {
  it.each([
    // What a conversion to YAML writes for {"n":9007199254740993,"d":1.10}.
    ['"n": 9007199254740993\nd: 1.10\n', "yaml", false],
    ['{"n": 1}', "json", false],
    ["key: value\n", "yaml", false],
    // A lone word is valid YAML, but perhaps meant as JSON: where JSON stopped is kept.
    ["tru", "yaml", true],
    ["nul", "yaml", true],
    // Opened with a bracket: meant as JSON, although YAML's flow style would take it.
    ['{"a": 1,}', "json", false],
    ["['a']", "json", false],
  ])("%j reads as %s", (text, want, notJson) => {
    const a = analyse(text, "auto");
    expect(a.syntax).toBe(want);
    expect(a.notJson !== undefined).toBe(notJson);
  });

  it("a converted document reads back as valid YAML", () => {
    const r = runJob({ op: "convert", text: '{"n":9007199254740993,"d":1.10}', from: "json", indent: "2", memo: null });
    if (r.op !== "convert") throw new Error(r.op);
    const a = analyse(r.text as string, "auto");
    expect(a).toMatchObject({ syntax: "yaml", error: null });
    expect(r.text).toContain("9007199254740993");
    expect(r.text).toContain("1.10");
  });
});

describe("jobs that leave the page's thread", () => {
  const deep = "[".repeat(3000) + "]".repeat(3000);
  it.each([
    ["formatting a small but deep document", { op: "format", text: deep, syntax: "json", indent: "2", minify: false, sortKeys: false }, false],
    ["converting a few hundred bytes of YAML", { op: "convert", text: "a: &a [1]\nb: [*a]\n", from: "yaml", indent: "2", memo: null }, false],
    ["checking a short YAML text", { op: "analyse", text: "a: 1\n", syntax: "yaml" }, true],
    ["checking YAML of 100 KB", { op: "analyse", text: "a: 1\n".repeat(20_000), syntax: "yaml" }, false],
    ["checking JSON of 100 KB", { op: "analyse", text: "[" + "1,".repeat(50_000) + "1]", syntax: "json" }, true],
  ] as const)("%s", (_name, job, inPage) => {
    expect(runsInPage(job as never)).toBe(inPage);
  });
});
