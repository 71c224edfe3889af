// The JSON / YAML tool's pure parts: reading with exact texts, formatting, paths, and
// conversion both ways.
import { describe, expect, it } from "vitest";
import { parse as parseYamlValue } from "yaml";
import { detectSyntax, runJob, type Analysis } from "../src/tools/json/engine";
import { formatJson } from "../src/tools/json/json-format";
import { parseJson } from "../src/tools/json/json-parse";
import { jsonPath, jsPath, nodeAt, pathOf, treeStats, visibleRows } from "../src/tools/json/tree";
import { readDoc, readDocBytes, toDoc } from "../src/tools/json/doc-text";
import { jsonToYaml, plainSafe } from "../src/tools/json/yaml-emit";
import { analyseYaml, jsonNumberText, yamlToJson } from "../src/tools/json/yaml-read";

const fmt = (text: string, indent = "  ", sortKeys = false) => {
  const r = parseJson(text);
  if (!r.tree) throw new Error(JSON.stringify(r.error));
  return formatJson(text, r.tree, { indent, sortKeys });
};
const toYaml = (text: string, memo: Parameters<typeof jsonToYaml>[4] = null) => {
  const r = parseJson(text);
  return jsonToYaml(text, r.tree!, 2, false, memo);
};

describe("number texts", () => {
  it.each([
    ["9007199254740993"],
    ["-9223372036854775808"],
    ["18446744073709551615"],
    ["1.10"],
    ["0.1000000000000000055511151231257827"],
    ["1e400"],
    ["-1.5E-10"],
    ["2e+5"],
    ["-0"],
    ["-0.0"],
  ])("%s stays as written through format, minify, YAML and back", (n) => {
    const doc = `{"num": ${n}, "list": [${n}]}`;
    expect(fmt(doc)).toBe(`{\n  "num": ${n},\n  "list": [\n    ${n}\n  ]\n}\n`);
    expect(fmt(doc, "")).toBe(`{"num":${n},"list":[${n}]}`);
    const yaml = toYaml(doc);
    expect(yaml).toBe(`num: ${n}\nlist:\n  - ${n}\n`);
    expect(yamlToJson(yaml, "").text).toBe(`{"num":${n},"list":[${n}]}`);
  });

  it.each([
    ["+12", "12"],
    ["0x1F", "31"],
    ["0o17", "15"],
    [".5", "0.5"],
    ["-.5", "-0.5"],
    ["1.", "1.0"],
    ["0xFFFFFFFFFFFFFFFFFF", "4722366482869645213695"],
  ])("the YAML number %s is the JSON number %s", (yaml, json) => {
    expect(jsonNumberText(yaml, Number(yaml))).toBe(json);
  });

  it("keeps strings and escapes as written", () => {
    expect(fmt('["\\u00e9\\n", "\\/"]', "")).toBe('["\\u00e9\\n","\\/"]');
  });
});

describe("validation", () => {
  it.each([
    ['{"a": 1,}', "trailing-comma", 1, 9],
    ['[1, 2,\n]', "trailing-comma", 2, 1],
    ['{"a" 1}', "expected-colon", 1, 6],
    ['{"a": 1 "b": 2}', "expected-comma-object", 1, 9],
    ["[1 2]", "expected-comma-array", 1, 4],
    ["{a: 1}", "expected-key", 1, 2],
    ["{'a': 1}", "single-quote", 1, 2],
    ['{"a": 01}', "leading-zero", 1, 7],
    ['{"a": 1.}', "bad-number", 1, 7],
    ['{\n  "a": "x\n"}', "newline-in-string", 2, 10],
    ['"\\x"', "bad-escape", 1, 2],
    ['"abc', "unterminated-string", 1, 1],
    ['{"a": [1, 2', "unexpected-end", 1, 12],
    ["{} []", "extra-content", 1, 4],
    ["// note\n{}", "comment", 1, 1],
    ['{"a": NaN}', "bad-word", 1, 7],
    ['{"a": True}', "bad-word", 1, 7],
    ['{"😀": x}', "bad-word", 1, 8],
  ])("%j fails with %s at %i:%i", (text, code, line, col) => {
    const r = parseJson(text);
    expect(r.tree).toBeNull();
    expect(r.error).toMatchObject({ code, line, col });
  });

  it.each([
    ["a: 1\n b: 2\n", 1, 4],
    ["a: [1, 2\nb: 3\n", 2, 1],
    ["a:\n\t- 1\n", 2, 1],
    ['a: "x\n', 2, 1],
    ["- a\nb: c\n", 2, 1],
  ])("YAML %j fails at line %i column %i", (text, line, col) => {
    const r = analyseYaml(text);
    expect(r.tree).toBeNull();
    expect(r.error).toMatchObject({ line, col });
    expect(r.error!.code).toMatch(/^yaml:/);
  });

  it("warns about duplicate keys with both lines, in JSON and YAML", () => {
    const json = parseJson('{\n  "a": 1,\n  "b": {"x": 1, "x": 2},\n  "a": 3\n}');
    expect(json.error).toBeNull();
    expect(json.duplicates.map((d) => [d.args[0], d.line, d.args[1]])).toEqual([
      ["x", 3, "3"],
      ["a", 4, "2"],
    ]);
    const yaml = analyseYaml("a: 1\nb: 2\na: 3\n");
    expect(yaml.warnings.map((d) => [d.args[0], d.line, d.args[1]])).toEqual([["a", 3, "1"]]);
  });

  it.each([
    ["an escaped spelling of a key", '{"a": 1,\n"b": 2,\n"\\u0061": 3}', [["a", 3, "1"]]],
    ["keys that differ in their last letter only", '{"ab": 1,\n"ac": 2,\n"ab": 3}', [["ab", 3, "1"]]],
    ["keys again after many", `{\n${Array.from({ length: 40 }, (_, i) => `"k${i}": ${i}`).join(",\n")},\n"k3": 0,\n"k39": 1\n}`, [["k3", 42, "5"], ["k39", 43, "41"]]],
    ["the same key in nested objects", '{"a": {"a": {"a": 1},\n"b": 1},\n"b": {"a": 1,\n"a": 2}}', [["a", 4, "3"]]],
  ])("finds duplicate keys: %s", (_, text, expected) => {
    expect(parseJson(text).duplicates.map((d) => [d.args[0], d.line, d.args[1]])).toEqual(expected);
  });

  it("counts the structure", () => {
    const r = parseJson('{"a": [1, {"b": null}], "c": {}}');
    expect(treeStats(r.tree!)).toEqual({ objects: 3, arrays: 1, keys: 3, depth: 3, nodes: 6 });
  });

  it("reads a document nested deeper than the call stack could go", () => {
    const depth = 100_000;
    const text = "[".repeat(depth) + "]".repeat(depth);
    const r = parseJson(text);
    expect(r.error).toBeNull();
    expect(treeStats(r.tree!).depth).toBe(depth - 1);
    expect(formatJson(text, r.tree!, { indent: "", sortKeys: false })).toBe(text);
  }, 60_000);

  it("tells JSON from YAML", () => {
    expect(["{}", ' [1]', '"x"', "42", "", "key: value", "- a", "---\na: 1", "# c\n{}"].map(detectSyntax)).toEqual([
      "json", "json", "json", "json", "json", "yaml", "yaml", "yaml", "yaml",
    ]);
  });
});

describe("formatting in one pass", () => {
  // Keys already in order: the one-pass writer and the tree's writer must agree.
  it.each([
    ['{ "a" : [ ] , "b" : { } , "c" : [ { } , [ [ ] ] ] }'],
    ['\ufeff {"a": "say \\"hi\\" \\\\", "b": "名字 😀 \\ud83d\\ude00"}'],
    ['[1e5,-0.0,true,false,null,"x"]'],
    ['  "just a string"  '],
    ["\n\t 42 \r\n"],
    ['{"a":{"b":{"c":{"d":[1,[2,[3,{}]]]}}}}'],
  ])("%j", (text) => {
    const tree = parseJson(text).tree!;
    for (const indent of ["", "  ", "\t"]) {
      expect(formatJson(text, tree, { indent, sortKeys: false })).toBe(formatJson(text, tree, { indent, sortKeys: true }));
    }
  });

  // A format that keeps the keys' order moves the tree to the new text: its check must
  // be the one a reading of the new text gives, positions and counts alike.
  const plainTree = (a: Analysis | undefined) =>
    a && { ...a, tree: a.tree && Object.fromEntries(Object.entries(a.tree).map(([k, v]) => [k, ArrayBuffer.isView(v) ? [...(v as Int32Array)] : v])) };
  it.each([
    ['{ "a" : [ ] , "b" : { } , "c" : [ { } , [ [ ] ] ] }'],
    ['\ufeff {"a": "say \\"hi\\" \\\\", "名字 😀 \\ud83d": "名字 😀 \\ud83d\\ude00", "n": [1.10, 9007199254740993, -0.0e+5]}'],
    ['[1e5,-0.0,true,false,null,"x"]'],
    ['  "just a string"  '],
    ["\n\t 42 \r\n"],
    ['{"a":{"b":{"c":{"d":[1,[2,[3,{}]]]}}}}'],
  ])("gives its result's check with it: %j", (text) => {
    const bytes = new TextEncoder().encode(text);
    for (const [indent, minify] of [["2", false], ["4", false], ["tab", false], ["2", true]] as const) {
      const r = runJob({ op: "format", text: bytes.slice(), syntax: "json", indent, minify, sortKeys: false, checked: true });
      if (r.op !== "format") throw new Error(r.op);
      if (r.same) continue;
      const read = runJob({ op: "analyse", text: r.text, syntax: "json" });
      const again = runJob({ op: "analyse", text: r.text, syntax: "auto" });
      expect(read.op === "analyse" && plainTree(r.analysis)).toEqual(read.op === "analyse" && plainTree(read.analysis));
      expect(again.op === "analyse" && plainTree(r.analysis)).toEqual(again.op === "analyse" && plainTree(again.analysis));
    }
  });

  it("leaves a result with duplicate keys to be checked on its own", () => {
    const r = runJob({ op: "format", text: new TextEncoder().encode('{"a":1,"a":2}'), syntax: "json", indent: "2", minify: false, sortKeys: false, checked: true });
    expect(r.op === "format" && !r.same && r.analysis === undefined).toBe(true);
  });

  it("answers bytes with bytes, and says when nothing changed", () => {
    const text = '{"name": "名字 😀", "n": [1.10, 9007199254740993]}';
    const job = (t: string | Uint8Array, minify: boolean) => runJob({ op: "format", text: t, syntax: "json", indent: "2", minify, sortKeys: false });
    const asText = job(text, false);
    const asBytes = job(new TextEncoder().encode(text), false);
    expect(asBytes.op === "format" && new TextDecoder().decode(asBytes.text as Uint8Array)).toBe(asText.op === "format" && asText.text);
    const minified = '{"name":"名字 😀","n":[1.10,9007199254740993]}';
    expect(job(minified, true)).toEqual({ op: "format", text: minified, same: true });
    expect(job(new TextEncoder().encode(minified), true)).toMatchObject({ op: "format", same: true });
  });

  it("reads bytes with a byte order mark at the same places as the text", () => {
    const text = '\ufeff{"名字": [1, "x"]}';
    const places = (t: string | Uint8Array) => {
      const r = runJob({ op: "analyse", text: t, syntax: "json" });
      return r.op === "analyse" ? [...r.analysis.tree!.start] : [];
    };
    expect(places(new TextEncoder().encode(text))).toEqual(places(text));
  });
});

describe("sorting keys", () => {
  it("sorts recursively and keeps equal keys in their order", () => {
    const text = '{"b": {"z": 1, "a": [ {"y": 1, "x": 2} ]}, "a": 1, "b": 2, "A": 0, "": 9}';
    expect(fmt(text, "", true)).toBe('{"":9,"A":0,"a":1,"b":{"a":[{"x":2,"y":1}],"z":1},"b":2}');
  });
});

describe("paths", () => {
  const text = '{"a": [0, {"b c": {"x.y": {"say \\"hi\\"": {"名字": {"": {"$id": {"1st": true}}}}}}}]}';
  const r = parseJson(text);
  const leaf = r.tree!.count - 1;
  it("writes JSONPath and JavaScript paths of awkward keys", () => {
    const path = pathOf(r.tree!, text, leaf);
    expect(path).toEqual(["a", 1, "b c", "x.y", 'say "hi"', "名字", "", "$id", "1st"]);
    expect(jsonPath(path)).toBe('$.a[1]["b c"]["x.y"]["say \\"hi\\""].名字[""]["$id"]["1st"]');
    expect(jsPath(path)).toBe('data.a[1]["b c"]["x.y"]["say \\"hi\\""].名字[""].$id["1st"]');
  });

  it("finds the node under a position and back", () => {
    const t = r.tree!;
    expect(nodeAt(t, text.indexOf("true"))).toBe(leaf);
    expect(nodeAt(t, text.indexOf('"1st"'))).toBe(leaf);
    expect(nodeAt(t, text.indexOf("0,"))).toBe(2);
    expect(nodeAt(t, 0)).toBe(0);
  });

  it("shows only the rows under open nodes", () => {
    const t = parseJson('{"a": {"b": 1}, "c": [1, 2]}').tree!;
    const open = new Uint8Array(t.count);
    open[0] = 1;
    expect([...visibleRows(t, open)]).toEqual([0, 1, 3]);
    open[3] = 1;
    expect([...visibleRows(t, open)]).toEqual([0, 1, 3, 4, 5]);
  });
});

describe("YAML and JSON", () => {
  it("writes strings that YAML readers would take for something else in quotes", () => {
    const cases = ["yes", "No", "on", "null", "~", "", "12", "1e3", "0x10", ".inf", "2024-01-01", "- a", "a: b", "a #b", "#x", "@x", " lead", "trail ", "<<", "---"];
    for (const s of cases) expect(plainSafe(s), s).toBe(false);
    for (const s of ["hello", "hello world", "a-b", "名字", "a:b", "a#b", "http://x/y?z=1"]) expect(plainSafe(s), s).toBe(true);
    const doc = JSON.stringify(Object.fromEntries(cases.map((c) => [c, c])));
    expect(parseYamlValue(toYaml(doc), { version: "1.1" })).toEqual(JSON.parse(doc));
    expect(parseYamlValue(toYaml(doc))).toEqual(JSON.parse(doc));
  });

  it.each([
    ['{"text": "line 1\\nline 2\\n"}', "text: |\n  line 1\n  line 2\n"],
    ['{"text": "a\\n\\nb"}', "text: |-\n  a\n\n  b\n"],
    ['{"text": "a\\n\\n"}', "text: |+\n  a\n\n"],
    ['{"text": " a\\nb"}', 'text: " a\\nb"\n'],
    ['{"c": "\\u0007\\u00e9\\ud83d\\ude00"}', 'c: "\\u0007é😀"\n'],
    ['[{"a": 1, "b": [1, [2, 3]]}, [], {}]', "- a: 1\n  b:\n    - 1\n    - - 2\n      - 3\n- []\n- {}\n"],
    ['"top"', "top\n"],
  ])("writes %s as YAML", (json, yaml) => {
    expect(toYaml(json)).toBe(yaml);
    expect(parseYamlValue(yaml)).toEqual(JSON.parse(json));
  });

  it("expands anchors and aliases and merge keys, with notes", () => {
    const yaml = "base: &b\n  x: 1\n  y: 2\nuse:\n  <<: *b\n  y: 3\nsame: *b\n";
    const r = yamlToJson(yaml, "");
    expect(r.text).toBe('{"base":{"x":1,"y":2},"use":{"x":1,"y":3},"same":{"x":1,"y":2}}');
    expect(r.notes.map((n) => n.code).sort()).toEqual(["aliases", "merge"]);
  });

  it("turns several documents into a list and back into documents", () => {
    const yaml = "a: 1\n---\nb: 2\n";
    const r = yamlToJson(yaml, "  ");
    expect(JSON.parse(r.text)).toEqual([{ a: 1 }, { b: 2 }]);
    expect(r.notes[0]).toEqual({ code: "documents", args: ["2"] });
    expect(toYaml(r.text, r.memo)).toBe("a: 1\n---\nb: 2\n");
  });

  it("keeps comments through a round trip to JSON and back", () => {
    const yaml = "# service settings\n\n# the port to listen on\nport: 8080 # default\nhosts:\n  # first\n  - a\n  - b\n";
    const r = yamlToJson(yaml, "  ");
    expect(JSON.parse(r.text)).toEqual({ port: 8080, hosts: ["a", "b"] });
    expect(r.notes.map((n) => n.code)).toContain("comments");
    expect(toYaml(r.text, r.memo)).toBe(yaml);
  });

  it.each([
    ["d: !!timestamp 2001-12-14\n", '{"d":"2001-12-14"}', "date"],
    ["b: !!binary aGVs\n  bG8=\n", '{"b":"aGVsbG8="}', "binary"],
    ["1: one\ntrue: yes\n", '{"1":"one","true":"yes"}', "key"],
    ["? [a, b]\n: pair\n", '{"[a, b]":"pair"}', "key"],
    ["n: .inf\n", '{"n":".inf"}', "number"],
    ["r: !Ref other\n", '{"r":"other"}', "tag"],
    ["%YAML 1.1\n---\nwhen: 2001-12-14 21:59:43.10 -5\n", '{"when":"2001-12-14 21:59:43.10 -5"}', "date"],
  ])("converts %j with a note", (yaml, json, code) => {
    const r = yamlToJson(yaml, "");
    expect(r.text).toBe(json);
    expect(r.notes.map((n) => n.code)).toContain(code);
  });

  it("refuses an alias that contains itself", () => {
    const r = runJob({ op: "convert", text: "a: &x\n  b: *x\n", from: "yaml", indent: "2", memo: null });
    expect(r.op).toBe("failed");
  });

  it("formats YAML keeping comments, anchors and number texts", () => {
    const yaml = "# top\nb:   &n 9007199254740993   # big\nc: {y: 1, x: 0x1F}\na: [1.10,  *n]\n";
    const format = (sortKeys: boolean) => runJob({ op: "format", text: yaml, syntax: "yaml", indent: "4", minify: false, sortKeys });
    expect(format(false)).toEqual({ op: "format", text: "# top\nb: &n 9007199254740993 # big\nc: { y: 1, x: 0x1F }\na: [ 1.10, *n ]\n" });
    // Sorting would put the alias before its anchor.
    expect(format(true)).toMatchObject({ op: "failed", error: { code: "yaml:sort-alias" } });
    const plain = runJob({ op: "format", text: "b: 1\nc: {y: 1, x: 2}\na: 3\n", syntax: "yaml", indent: "2", minify: false, sortKeys: true });
    expect(plain).toEqual({ op: "format", text: "a: 3\nb: 1\nc: { x: 2, y: 1 }\n" });
  });
});

describe("YAML trees", () => {
  it("has a root list for several documents, aliases as leaves, and keys and values as text", () => {
    const text = "a: &x {k: 1}\nb: *x\n---\n- 0x1F\n- !!binary aGk=\n";
    const r = analyseYaml(text);
    const t = r.tree!;
    expect(r.documents).toBe(2);
    const rows = Array.from({ length: t.count }, (_, i) => [jsonPath(pathOf(t, text, i)), t.kind[i]]);
    expect(rows).toEqual([
      ["$", 1],
      ["$[0]", 0],
      ["$[0].a", 0],
      ["$[0].a.k", 3],
      ["$[0].b", 2],
      ["$[1]", 1],
      ["$[1][0]", 3],
      ["$[1][1]", 2],
    ]);
    expect(nodeAt(t, text.indexOf("*x"))).toBe(4);
    expect(nodeAt(t, text.indexOf("0x1F"))).toBe(6);
  });
});

describe("editor documents", () => {
  it.each([
    ["a big text", "x".repeat(700) + "\n" + "y".repeat(2_000_000) + "\n\n" + "z\n".repeat(300_000)],
    ["carriage returns", "a\r\nb\rc\n".repeat(200_000)],
    ["a small text", "a\nb"],
    ["a surrogate pair across a slice", "a".repeat((1 << 18) - 1) + "😀\n" + "名".repeat(300_000)],
    ["one long line of wide characters", "é😀名,".repeat(400_000) + "\r" + "x".repeat(70_000) + "\r\n" + "ab".repeat(100_000)],
    ["a surrogate pair across a part of a long line", "a".repeat((1 << 16) - 1) + "😀".repeat(50_000) + "\n" + "b"],
  ])("are built from and read back as %s", async (_, text) => {
    const doc = await toDoc(text);
    const expected = text.replace(/\r\n?/g, "\n");
    expect(doc.toString()).toBe(expected);
    expect((await toDoc(new TextEncoder().encode(text))).toString()).toBe(expected);
    expect(await readDoc(doc)).toBe(expected);
    expect(new TextDecoder().decode(await readDocBytes(doc))).toBe(expected);
  }, 60_000);
});
