import { describe, expect, it } from "vitest";
import { parseRecent, pushRecent, visibleRecent } from "../src/shell/recent";

const tools = [
  { id: "markdown", available: true },
  { id: "api", available: true },
  { id: "ssh", available: true },
  { id: "store", available: false },
];

describe("recent tools", () => {
  it("puts the opened tool first, without duplicates, at most six", () => {
    expect(pushRecent([], "api")).toEqual(["api"]);
    expect(pushRecent(["ssh", "api", "json"], "api")).toEqual(["api", "ssh", "json"]);
    expect(pushRecent(["a", "b", "c", "d", "e", "f"], "g")).toEqual(["g", "a", "b", "c", "d", "e"]);
    expect(pushRecent(["a", "b", "c", "d", "e", "f"], "f")).toEqual(["f", "a", "b", "c", "d", "e"]);
  });

  it("reads only a JSON array of ids, tolerating anything else", () => {
    const cases: [string | null, string[]][] = [
      [null, []],
      ["", []],
      ["not json", []],
      ['{"a":1}', []],
      ['"ssh"', []],
      ['["ssh", 3, null, "api", "ssh"]', ["ssh", "api"]],
      ['["a","b","c","d","e","f","g","h"]', ["a", "b", "c", "d", "e", "f"]],
    ];
    for (const [text, want] of cases) expect(parseRecent(text), String(text)).toEqual(want);
  });

  it("shows only tools still available, in stored order", () => {
    expect(visibleRecent(["ssh", "gone", "markdown"], tools).map((t) => t.id)).toEqual(["ssh", "markdown"]);
    expect(visibleRecent(["store", "gone"], tools)).toEqual([]);
    expect(visibleRecent([], tools)).toEqual([]);
  });
});
