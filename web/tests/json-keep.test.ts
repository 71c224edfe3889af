// Keeping the JSON tool's document between openings: saves wait for typing to pause,
// run one at a time, and a failed one leaves the document unsaved; a document still in
// local storage moves into the file once.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { KeptDocument } from "../src/tools/json/api";
import { decodeInParts, jsonTextParts } from "../src/bridge/json-text";

/** The text of `bytes` as one JSON string, in UTF-8. */
function jsonTextBytes(bytes: Uint8Array): Uint8Array {
  const { json } = jsonTextParts(bytes);
  return new Uint8Array([34, ...json, 34]);
}
import { DocumentKeeper, KEEP_DELAY_MS, LEGACY_INPUT_KEY, LEGACY_MODE_KEY, restoreDocument } from "../src/tools/json/keep";

/** A file that records what was written, and can be made to fail or to wait. */
function fakeFile() {
  const written: KeptDocument[] = [];
  let fail: string | null = null;
  let gate: Promise<void> | null = null;
  return {
    written,
    failWith(text: string | null) {
      fail = text;
    },
    hold() {
      let release!: () => void;
      gate = new Promise((r) => (release = r));
      return () => {
        gate = null;
        release();
      };
    },
    async write(doc: KeptDocument) {
      if (gate) await gate;
      if (fail !== null) throw fail;
      written.push(doc);
    },
  };
}

describe("DocumentKeeper", () => {
  let text = "";
  const read = async (): Promise<KeptDocument> => ({ mode: "auto", text });
  beforeEach(() => {
    vi.useFakeTimers();
    text = "";
  });
  afterEach(() => vi.useRealTimers());

  it("saves once typing pauses, with the text as it is then", async () => {
    const file = fakeFile();
    const k = new DocumentKeeper({ read, write: file.write });
    for (const typed of ["{", '{"a"', '{"a": 1}']) {
      text = typed;
      k.changed();
      await vi.advanceTimersByTimeAsync(KEEP_DELAY_MS - 1);
    }
    expect(file.written).toEqual([]);
    expect(k.pending).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(file.written).toEqual([{ mode: "auto", text: '{"a": 1}' }]);
    expect(k.pending).toBe(false);
  });

  it("a save waits while the page is busy with a big job, but a flush does not", async () => {
    const file = fakeFile();
    let quiet = false;
    const k = new DocumentKeeper({ read, write: file.write, quiet: () => quiet });
    text = "big";
    k.changed();
    await vi.advanceTimersByTimeAsync(KEEP_DELAY_MS * 5);
    expect(file.written).toEqual([]);
    expect(k.pending).toBe(true);
    quiet = true;
    await vi.advanceTimersByTimeAsync(KEEP_DELAY_MS);
    expect(file.written).toEqual([{ mode: "auto", text: "big" }]);
    quiet = false;
    text = "bigger";
    k.changed();
    await k.flush();
    expect(file.written.at(-1)).toEqual({ mode: "auto", text: "bigger" });
  });

  it("a flush keeps the last edit at once, after the save already running, and in order", async () => {
    const file = fakeFile();
    const k = new DocumentKeeper({ read, write: file.write });
    text = "first";
    k.changed();
    const release = file.hold();
    const running = k.flush();
    await vi.advanceTimersByTimeAsync(0); // the first save has read its text and is writing
    text = "second";
    k.changed();
    const closing = k.flush();
    expect(k.pending).toBe(true);
    release();
    await running;
    await closing;
    expect(file.written.map((d) => d.text)).toEqual(["first", "second"]);
    expect(k.pending).toBe(false);
    // Nothing changed since: a flush writes nothing more.
    await k.flush();
    expect(file.written.length).toBe(2);
  });

  it("a failed save leaves the document unsaved and says why until one succeeds", async () => {
    const file = fakeFile();
    const failures: (string | null)[] = [];
    const k = new DocumentKeeper({ read, write: file.write }, (f) => failures.push(f));
    file.failWith("No space left on device");
    text = "big";
    k.changed();
    await expect(k.flush()).rejects.toBe("No space left on device");
    expect(k.pending).toBe(true);
    expect(k.failure).toBe("No space left on device");
    // The close tries again, and the next success clears the failure.
    file.failWith(null);
    await k.flush();
    expect(file.written.map((d) => d.text)).toEqual(["big"]);
    expect(k.failure).toBeNull();
    expect(failures).toEqual(["No space left on device", null]);
  });
});

describe("restoreDocument", () => {
  const storage = (entries: Record<string, string>) => {
    const map = new Map(Object.entries(entries));
    return { map, getItem: (k: string) => map.get(k) ?? null, removeItem: (k: string) => void map.delete(k) };
  };
  const cases: {
    name: string;
    kept: KeptDocument | null;
    legacy: Record<string, string>;
    saveFails?: boolean;
    opens: KeptDocument;
    saved: KeptDocument[];
    legacyLeft: string[];
  }[] = [
    { name: "nothing anywhere", kept: null, legacy: {}, opens: { mode: "auto", text: "" }, saved: [], legacyLeft: [] },
    {
      name: "the kept file",
      kept: { mode: "yaml", text: "a: 1\n" },
      legacy: {},
      opens: { mode: "yaml", text: "a: 1\n" },
      saved: [],
      legacyLeft: [],
    },
    {
      name: "local storage moves into the file once",
      kept: null,
      legacy: { [LEGACY_INPUT_KEY]: "[1, 2]", [LEGACY_MODE_KEY]: "json" },
      opens: { mode: "json", text: "[1, 2]" },
      saved: [{ mode: "json", text: "[1, 2]" }],
      legacyLeft: [],
    },
    {
      name: "local storage stays when the file cannot take it",
      kept: null,
      legacy: { [LEGACY_INPUT_KEY]: "[1, 2]" },
      saveFails: true,
      opens: { mode: "auto", text: "[1, 2]" },
      saved: [],
      legacyLeft: [LEGACY_INPUT_KEY],
    },
    {
      name: "the file wins over a leftover in local storage",
      kept: { mode: "auto", text: "{}" },
      legacy: { [LEGACY_INPUT_KEY]: "old", [LEGACY_MODE_KEY]: "yaml" },
      opens: { mode: "auto", text: "{}" },
      saved: [],
      legacyLeft: [],
    },
  ];
  it.each(cases)("$name", async (c) => {
    const s = storage(c.legacy);
    const saved: KeptDocument[] = [];
    const opens = await restoreDocument(
      async () => c.kept,
      async (doc) => {
        if (c.saveFails) throw "read-only file system";
        saved.push(doc);
      },
      s,
    );
    expect(opens).toEqual(c.opens);
    expect(saved).toEqual(c.saved);
    expect([...s.map.keys()]).toEqual(c.legacyLeft);
  });
});

describe("a big document's text written for its save", () => {
  const encode = (s: string) => new TextEncoder().encode(s);
  it.each([
    ["a byte order mark, quotes and controls", '\ufeff{"a": "x\\"y", "b": "\t\u0001"}\n'],
    ["wide characters cut between parts", "中文🙂".repeat(50)],
    ["a replacement character and backslashes", "a\ufffd\\b\n".repeat(3)],
  ])("decodes to the text as JSON: %s", async (_, text) => {
    let pauses = 0;
    const json = await decodeInParts(jsonTextBytes(encode(text)), async () => void pauses++, 7);
    expect(pauses).toBeGreaterThan(1);
    expect(JSON.parse(json)).toBe(text);
  });

  it.each([
    ["quotes, backslashes and every control", Array.from({ length: 40 }, (_, i) => String.fromCharCode(i)).join("") + '"\\\u007f'],
    ["wide characters", "中文🙂é".repeat(20)],
  ])("is what JSON.stringify writes, and cut into parts that are JSON strings of their own: %s", (_, text) => {
    const bytes = encode(text);
    const decoder = new TextDecoder();
    expect(decoder.decode(jsonTextBytes(bytes))).toBe(JSON.stringify(text));
    const { json, ends } = jsonTextParts(bytes, 5);
    expect(ends.length).toBeGreaterThan(3);
    let from = 0;
    let joined = "";
    for (const to of ends) {
      joined += JSON.parse(`"${new TextDecoder("utf-8", { fatal: true }).decode(json.subarray(from, to))}"`);
      from = to;
    }
    expect(from).toBe(json.length);
    expect(joined).toBe(text);
  });

  it("leaves bytes that are no UTF-8 to the decoder, as decoding the text first would", () => {
    const bytes = new Uint8Array([0x61, 0xe4, 0x22, 0xff, 0x80, 0x80, 0x80, 0x80, 0x5c, 0xe4, 0xb8]);
    const decoded = new TextDecoder().decode(bytes);
    expect(JSON.parse(new TextDecoder().decode(jsonTextBytes(bytes)))).toBe(decoded);
  });

  it("is quotes for an empty text", async () => {
    expect(await decodeInParts(jsonTextBytes(new Uint8Array(0)), async () => {})).toBe('""');
  });
});
