import { describe, expect, it } from "vitest";
import { APPEARANCES, normalizeAppearance } from "../src/shell/appearance";

describe("appearance ids", () => {
  it("reads a stored value: known ids as they are, the old dark as graphite, anything else silver", () => {
    const cases: [string | null, string][] = [
      [null, "silver"],
      ["", "silver"],
      ["ocean", "ocean"],
      ["clear", "clear"],
      ["dark", "graphite"],
      ["Silver", "silver"],
      ["light", "silver"],
      [" ocean", "silver"],
    ];
    for (const [stored, want] of cases) expect(normalizeAppearance(stored), String(stored)).toBe(want);
  });

  it("offers the ten ids in the picker's order, with the window theme the native side gives each", () => {
    expect(APPEARANCES.map((a) => `${a.id}:${a.scheme}`)).toEqual([
      "silver:light",
      "graphite:dark",
      "vermilion:dark",
      "seaglass:light",
      "coral:light",
      "clear:light",
      "landscape:dark",
      "ocean:dark",
      "forest:dark",
      "snow:light",
    ]);
  });
});
