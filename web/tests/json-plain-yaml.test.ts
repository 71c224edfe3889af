// The quick YAML reader either reads a text exactly as the full reader does (the same
// tree, keys, values and ranges, the same JSON) or leaves it to the full reader.
import { describe, expect, it } from "vitest";
import { runJob } from "../src/tools/json/engine";
import { keyTextAt, valueTextAt, type Tree } from "../src/tools/json/tree";
import { decodeUtf8 } from "../src/tools/json/utf8";
import { analyseYamlFully, yamlToJsonFully } from "../src/tools/json/yaml-read";
import { plainTreeToJson, readPlainYaml } from "../src/tools/json/yaml-plain";
import { SUITE } from "./fixtures/yaml-suite";

/** Everything a tree holds, for comparing two. */
function dump(tree: Tree, source: string) {
  const all = (f: (i: number) => unknown) => Array.from({ length: tree.count }, (_, i) => f(i));
  return {
    kind: [...tree.kind],
    parent: [...tree.parent],
    size: [...tree.size],
    start: [...tree.start],
    end: [...tree.end],
    keyStart: [...tree.keyStart],
    keyEnd: [...tree.keyEnd],
    keys: all((i) => keyTextAt(tree, source, i)),
    values: all((i) => valueTextAt(tree, source, i)),
  };
}

/** Whether the quick reader took the text; when it did, it must agree with the full one. */
function sameAsFullReader(text: string): boolean {
  const quick = readPlainYaml(text);
  if (!quick) return false;
  const full = analyseYamlFully(text);
  expect(full.error).toBeNull();
  expect(full.documents).toBe(1);
  expect(full.warnings).toEqual([]);
  expect(dump(quick, text)).toEqual(dump(full.tree!, text));
  for (const indent of ["  ", "\t", ""]) {
    const want = yamlToJsonFully(text, indent);
    expect(want.notes).toEqual([]);
    expect(decodeUtf8(plainTreeToJson(quick, text, indent))).toBe(decodeUtf8(want.bytes));
  }
  return true;
}

const TAKEN: [string, string][] = [
  ["nested mappings", "a: 1\nb:\n  c: 2\n  d:\n    e: x\n"],
  ["lists of mappings and lists", "- a\n- b: 1\n  c: []\n- - 1\n  - - 2\n- k: {}\n"],
  ["a list at its key's column", "k:\n- 1\n- x: y\n  z: w\nl: end\n"],
  ["an item's value on the lines below", "-\n  a: 1\n-\n  - 2\n"],
  ["quoted keys and values", "\"a b\": 'it''s'\n'k:': \"q\\u00e9\\t\\\\ \\\" \\x41 \\U0001F600 \\N\\_\\L\\P\\/\\0\\e\\a\"\n\"\": x\n"],
  ["plain texts that look like something else", "u: http://x.test/a:b#c\nm: a:b\nh: a#b\nd: 2001-12-14\nv: 1.2.3\nq: it's \"x\"\ny: yes\nn: no\nt: on\ne: =\nneg: -x\nk: key [1] {2}, three\n"],
  ["keys that look like something else", "a:b: 1\nhttp://x: 2\nyes: 3\n"],
  ["words of the core schema", "a: ~\nb: null\nc: Null\nd: NULL\ne: true\nf: True\ng: FALSE\nh: TRUE\n"],
  ["JSON numbers as written", "a: 9007199254740993\nb: 1.10\nc: -0\nd: 1e400\ne: 2.5E-3\nf: 0\ng: 123456789012345678901234567890.5\n"],
  ["literal blocks", "a: |\n  one\n   two\n\n  three\nb: |-\n  k\nc: |+\n  m\n\n\nd: |\n\n  after an empty line\ne: x\n"],
  ["a literal block in a list", "- |\n  x\n  y\n- |+\n    z\n\n- end\n"],
  ["a literal block at the end", "a: |\n  last\n"],
  ["a literal block keeping its final breaks at the end", "a: |+\n  last\n\n"],
  ["trailing spaces and empty lines", "a: x   \n\n\nb:    y\n   \nc:\n\n  d: 1\n"],
  ["a document start", "---\na: b\n"],
  ["no final line break", "a: b\nc: 1"],
  ["wide characters", "名前: 值 ✓\n\"emoji 😀\": \"\\ud83d\\ude00\"\n"],
  ["deep indentation", "a:\n      b:\n       - c\n       - d:\n          e: 1\n"],
];

const LEFT: [string, string][] = [
  ...Object.entries(SUITE),
  ["a comment", "a: 1 # one\n"],
  ["a comment line", "# top\na: 1\n"],
  ["an anchor and an alias", "a: &x 1\nb: *x\n"],
  ["a tag", "a: !!str 1\n"],
  ["a merge key", "a: {x: 1}\nb:\n  <<: 1\n"],
  ["a flow collection", "a: [1, 2]\n"],
  ["a multi-line plain scalar", "a: one\n  two\n"],
  ["a multi-line quoted scalar", "a: \"one\n  two\"\n"],
  ["a folded block", "a: >\n  x\n"],
  ["a block with an indentation indicator", "a: |2\n   x\n"],
  ["an empty value", "a:\nb: 1\n"],
  ["a repeated key", "a: 1\na: 2\n"],
  ["a number key", "1: a\n"],
  ["a number JSON writes otherwise", "a: 0x1F\n"],
  ["an infinity", "a: .inf\n"],
  ["two documents", "a: 1\n---\nb: 2\n"],
  ["a document end", "a: 1\n...\n"],
  ["a tab", "a:\tb\n"],
  ["a carriage return", "a: b\r\n"],
  ["a lone scalar", "hello\n"],
  ["an explicit key", "? a\n: b\n"],
  ["a bad indentation", "a: 1\n  b: 2\n"],
  ["an item after members", "a: 1\n- b\n"],
  ["an unknown escape", "a: \"\\q\"\n"],
  ["half a surrogate pair", "a: \ud800\n"],
  ["a text", ""],
];

describe("the quick YAML reader", () => {
  it.each(TAKEN)("reads %s as the full reader does", (_name, text) => {
    expect(sameAsFullReader(text)).toBe(true);
  });

  it.each(LEFT)("leaves %s to the full reader", (_name, text) => {
    expect(sameAsFullReader(text)).toBe(false);
  });

  it("reads what the conversion from JSON writes, at both indentations", () => {
    const json = JSON.stringify({
      orders: Array.from({ length: 40 }, (_, i) => ({
        id: i,
        name: ["plain", "two\nlines\n", "ends without\nbreak", "  spaced", "# hash", "yes", "1.0", "", "a: b", "\u0001", "tab\tin"][i % 11],
        tags: i % 3 ? [] : ["a", { b: null, c: [true, false] }],
        empty: {},
        nested: [[1, [2, [3]]]],
      })),
    }).replace(/"id":(\d+)/g, '"id":9007199254740993$1');
    for (const indent of ["2", "4"] as const) {
      const yaml = runJob({ op: "convert", text: json, from: "json", indent, memo: null });
      expect(yaml.op).toBe("convert");
      const text = (yaml as { text: string }).text;
      expect(sameAsFullReader(text)).toBe(true);
      // And back to the same JSON.
      const back = runJob({ op: "convert", text, from: "yaml", indent: "2", memo: null });
      const formatted = runJob({ op: "format", text: json, syntax: "json", indent: "2", minify: false, sortKeys: false });
      expect((back as { text: string }).text).toBe((formatted as { text: string }).text);
    }
  });
});
