import { describe, expect, it } from "vitest";
import {
  EVENTS_KEY,
  type KeyValueStore,
  collectDiagnostics,
  readEvents,
  recordEvent,
  redact,
} from "../src/shell/diagnostics";

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, String(v)),
    removeItem: (k) => void data.delete(k),
  };
}

describe("redact", () => {
  const cases: Array<[string, string, string]> = [
    ["authorization header", "Authorization: Bearer eyJhbGciOi.J9.abc-_", "Authorization: Bearer [redacted]"],
    ["lower-case bearer in text", "sent bearer abc123 to server", "sent Bearer [redacted] to server"],
    ["password query parameter", "GET /login?user=a&password=hunter2&x=1", "GET /login?user=a&password=[redacted]&x=1"],
    ["passwd with colon", "passwd: hunter2 failed", "passwd: [redacted] failed"],
    ["secret as JSON", '{"secret":"s3 cr3t","id":1}', '{"secret":"[redacted]","id":1}'],
    ["token in single quotes", "token='abc def'", "token='[redacted]'"],
    ["api_key", "api_key=K123;next", "api_key=[redacted];next"],
    ["api-key header", "api-key: K123", "api-key: [redacted]"],
    ["upper-case key", "PASSWORD=Hunter2", "PASSWORD=[redacted]"],
    ["secret suffix of a longer name", "?access_token=zz&client_secret=yy", "?access_token=[redacted]&client_secret=[redacted]"],
    ["several on one line", "password=a token=b", "password=[redacted] token=[redacted]"],
    ["no secret", "TypeError: x is undefined (app.js:3:7)", "TypeError: x is undefined (app.js:3:7)"],
    ["word without a value", "wrong password or tokens expired", "wrong password or tokens expired"],
  ];
  it.each(cases)("%s", (_name, input, want) => {
    expect(redact(input)).toBe(want);
    // Lists are redacted again when read back: a second pass must change nothing.
    expect(redact(want)).toBe(want);
  });
});

describe("recorded events", () => {
  it("redacts before cutting, so a secret at the cut is not half kept", () => {
    const store = memoryStore();
    recordEvent(store, "error", "x".repeat(990) + " password=hunter2hunter2");
    const [event] = readEvents(store);
    expect(event.message).toHaveLength(1000);
    expect(event.message).not.toMatch(/hunt/);
    expect(event.message.endsWith(" password=")).toBe(true);
  });

  it("cuts long messages to 1000 characters without splitting a character", () => {
    const store = memoryStore();
    recordEvent(store, "unhandledrejection", "错".repeat(999) + "😀😀😀");
    const [event] = readEvents(store);
    expect(Array.from(event.message)).toHaveLength(1000);
    expect(event.message.endsWith("😀")).toBe(true);
    expect(event.type).toBe("unhandledrejection");
  });

  it("keeps the last 30 entries in order", () => {
    const store = memoryStore();
    for (let i = 0; i < 35; i++) recordEvent(store, "error", `e${i}`, new Date(Date.UTC(2026, 0, 1, 0, 0, i)));
    const stored = JSON.parse(store.data.get(EVENTS_KEY)!);
    expect(stored).toHaveLength(30);
    const events = readEvents(store);
    expect(events.map((e) => e.message)).toEqual(Array.from({ length: 30 }, (_, i) => `e${i + 5}`));
    expect(events[0].at).toBe("2026-01-01T00:00:05.000Z");
  });

  it("reads a list written by someone else safely", () => {
    const foreign = [
      { at: "t", type: "error", message: "Bearer abc" },
      { at: "t", type: "other", message: "dropped" },
      "junk",
      ...Array.from({ length: 31 }, (_, i) => ({ at: "t", type: "error", message: `m${i}` })),
    ];
    expect(readEvents(memoryStore({ [EVENTS_KEY]: "{not json" }))).toEqual([]);
    expect(readEvents(memoryStore({ [EVENTS_KEY]: '{"a":1}' }))).toEqual([]);
    const events = readEvents(memoryStore({ [EVENTS_KEY]: JSON.stringify(foreign.slice(0, 3)) }));
    expect(events).toEqual([{ at: "t", type: "error", message: "Bearer [redacted]" }]);
    expect(readEvents(memoryStore({ [EVENTS_KEY]: JSON.stringify(foreign) }))).toHaveLength(30);
  });

  it("survives a store that refuses writes", () => {
    const store = memoryStore();
    store.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    expect(() => recordEvent(store, "error", "boom")).not.toThrow();
  });
});

describe("collectDiagnostics", () => {
  it("fills unknowns and cuts the user agent to 240 characters", () => {
    const store = memoryStore();
    recordEvent(store, "error", "token=abc");
    const d = collectDiagnostics({ userAgent: "U".repeat(500) }, store);
    expect(d.platform).toBe("unknown");
    expect(d.language).toBe("unknown");
    expect(d.user_agent).toHaveLength(240);
    expect(d.events.map((e) => e.message)).toEqual(["token=[redacted]"]);
  });
});
