import { describe, expect, it } from "vitest";
import { ensureSyntaxTree, Language, LanguageSupport } from "@codemirror/language";
import { json, jsonLanguage } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { sql } from "@codemirror/lang-sql";
import { yaml } from "@codemirror/lang-yaml";
import { EditorState } from "@codemirror/state";
import { Parser, type Input, type PartialParse, type TreeFragment } from "@lezer/common";
import { guardDeepNesting } from "../src/components/codemirror";

// JSON's own parser, except that a document opening with many brackets runs out of stack
// as a deep enough one does in a page (how deep that is depends on the engine and on
// what is on the stack already, so the overflow is staged here).
class StackBoundJson extends Parser {
  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    const parse = jsonLanguage.parser.startParse(input, fragments, ranges);
    const deep = input.read(0, Math.min(input.length, 64)) === "[".repeat(64);
    return {
      advance: () => {
        if (deep) throw new RangeError("Maximum call stack size exceeded");
        return parse.advance();
      },
      get parsedPos() {
        return parse.parsedPos;
      },
      stopAt: (pos: number) => parse.stopAt(pos),
      get stoppedAt() {
        return parse.stoppedAt;
      },
    };
  }
  get nodeSet() {
    return jsonLanguage.parser.nodeSet;
  }
}

const stackBound = () => new LanguageSupport(new Language(jsonLanguage.data, new StackBoundJson(), [], "json"), json().support);

describe("documents nested too deep for the stack", () => {
  const deep = "[".repeat(3000) + "]".repeat(3000);

  it("throw out of an edit without the guard", () => {
    const state = EditorState.create({ doc: "[]", extensions: [stackBound()] });
    expect(() => state.update({ changes: { from: 0, to: 2, insert: deep } }).state).toThrow(RangeError);
  });

  it("get a flat tree with the guard, which keeps the language's data", () => {
    let state = EditorState.create({ doc: "[]", extensions: [guardDeepNesting(stackBound())] });
    state = state.update({ changes: { from: 0, to: 2, insert: deep } }).state;
    expect(state.doc.length).toBe(6000);
    const tree = ensureSyntaxTree(state, state.doc.length, 5000)!;
    expect(tree.length).toBe(6000);
    expect(tree.type.isTop).toBe(true);
    expect(tree.topNode.firstChild).toBeNull();
    expect(state.languageDataAt("closeBrackets", 10)).toEqual(state.languageDataAt("closeBrackets", 0));
    expect(state.languageDataAt("closeBrackets", 10).length).toBeGreaterThan(0);

    // Back to a shallow document: parsed as usual again.
    state = state.update({ changes: { from: 0, to: state.doc.length, insert: '{"a": [1, 2]}' } }).state;
    const again = ensureSyntaxTree(state, state.doc.length, 5000)!;
    expect(again.topNode.firstChild?.name).toBe("Object");
  });

  it.each([
    ["JSON", json(), '{"a": [1, {"b": null}], "c": "d"}'],
    ["YAML", yaml(), "a:\n  - 1\n  - {b: null}\nc: d\n"],
    ["SQL", sql(), "SELECT (1 + (2 * 3)) FROM t WHERE a IN (SELECT b FROM u);"],
    ["Markdown", markdown(), "# T\n\n> quote\n> - item\n\n```js\nlet a = 1;\n```\n"],
  ])("leave %s's trees as they were", (_name, support, doc) => {
    const plain = ensureSyntaxTree(EditorState.create({ doc, extensions: [support] }), doc.length, 5000)!;
    const guarded = ensureSyntaxTree(EditorState.create({ doc, extensions: [guardDeepNesting(support)] }), doc.length, 5000)!;
    expect(guarded.toString()).toBe(plain.toString());
    expect(guarded.topNode.firstChild).not.toBeNull();
  });
});
