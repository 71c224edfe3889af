// The terminal's pure parts: input pieces, the per-session input queue, event ordering
// and the early-event buffer of a session start.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TerminalEvent } from "../src/tools/ssh/api";
import { EarlyEvents, EventSequencer, outputBytes } from "../src/tools/ssh/events";
import { encodeInput, InputQueue, MAX_INPUT_PIECE, QUEUE_FULL, splitUtf8 } from "../src/tools/ssh/input";
import { OutputFlow } from "../src/tools/ssh/output-flow";

const utf8 = new TextDecoder("utf-8", { fatal: true });
const join = (pieces: Uint8Array[]) => {
  const out = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) out.set(p, (at += p.length) - p.length);
  return out;
};

describe("input pieces", () => {
  it.each([
    ["empty", "", 0],
    ["exactly the limit", "a".repeat(MAX_INPUT_PIECE), 1],
    ["one byte over", "a".repeat(MAX_INPUT_PIECE + 1), 2],
    ["three-byte characters across the limit", "汉".repeat(30000), 2],
    ["four-byte characters across the limit", "😀".repeat(20000), 2],
    ["200 KB of mixed text", ("ls -la 目录\r" + "😀").repeat(12000), 4],
  ])("%s", (_name, text, count) => {
    const pieces = encodeInput(text);
    expect(pieces.length).toBe(count);
    for (const p of pieces) {
      expect(p.length).toBeLessThanOrEqual(MAX_INPUT_PIECE);
      expect(() => utf8.decode(p)).not.toThrow(); // no character is cut in two
    }
    expect(utf8.decode(join(pieces))).toBe(text);
  });

  it("cuts bytes that are not UTF-8 at the limit", () => {
    const bytes = new Uint8Array(10).fill(0x80);
    expect(splitUtf8(bytes, 4).map((p) => p.length)).toEqual([4, 4, 2]);
  });
});

describe("input queue", () => {
  function sink(answer: (bytes: Uint8Array, n: number) => Promise<unknown>) {
    const sent: Uint8Array[] = [];
    const failures: unknown[] = [];
    let calls = 0;
    let inFlight = 0;
    let maxInFlight = 0;
    const s = {
      sent,
      failures,
      get maxInFlight() {
        return maxInFlight;
      },
      send: async (bytes: Uint8Array) => {
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        try {
          await answer(bytes, calls++);
          sent.push(bytes.slice());
        } finally {
          inFlight--;
        }
      },
      failed: (e: unknown) => failures.push(e),
      retryable: (e: unknown) => (e as { context?: string }).context === QUEUE_FULL,
    };
    return s;
  }
  // Waits (up to 5 s on a busy machine) until `done` holds, then a moment more for stray calls.
  const settle = async (done: () => boolean) => {
    for (let i = 0; i < 500 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => setTimeout(r, 20));
  };
  const text = (pieces: Uint8Array[]) => new TextDecoder().decode(join(pieces));

  it("sends one call at a time, in order, joining what waits up to the limit", async () => {
    const s = sink(() => new Promise((r) => setTimeout(r, 1)));
    const q = new InputQueue(s, 8, 1);
    for (const ch of "abcdefghijklmnopqrstuvwxyz") q.pushText(ch);
    q.pushText("0123456789ABCDEFG");
    await settle(() => text(s.sent).length === 43);
    expect(s.maxInFlight).toBe(1);
    expect(s.sent.every((p) => p.length <= 8)).toBe(true);
    expect(new TextDecoder().decode(join(s.sent))).toBe("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
    expect(s.sent.length).toBeLessThan(26); // keystrokes that waited went out together
  });

  it("retries a full native queue without losing or reordering bytes", async () => {
    const s = sink(async (_b, n) => {
      if (n % 3 === 1) throw { code: "config", context: QUEUE_FULL, details: null };
    });
    const q = new InputQueue(s, 4, 1);
    q.pushText("the quick brown fox");
    await settle(() => text(s.sent).length === 19);
    expect(new TextDecoder().decode(join(s.sent))).toBe("the quick brown fox");
    expect(s.failures).toEqual([]);
  });

  it("drops what waits after a refusal and reports it once", async () => {
    const refusal = { code: "config", context: "SSH 会话已经关闭", details: null };
    const s = sink(async (_b, n) => {
      if (n === 1) throw refusal;
    });
    const q = new InputQueue(s, 4, 1);
    q.pushText("aaaabbbbcccc");
    await settle(() => s.failures.length > 0);
    expect(new TextDecoder().decode(join(s.sent))).toBe("aaaa");
    expect(s.failures).toEqual([refusal]);
    expect(q.pending).toBe(0);
  });
});

const state = (sequence: number, s: string): TerminalEvent => ({ session_id: "s", sequence, kind: "state", state: s as never });
const output = (sequence: number): TerminalEvent => ({ session_id: "s", sequence, kind: "output", bytes: btoa(String.fromCharCode(sequence)) });

describe("output chunks", () => {
  // As the native side writes a chunk: standard Base64, padded.
  const chunk = (bytes: Uint8Array): TerminalEvent => ({ session_id: "s", sequence: 1, kind: "output", bytes: Buffer.from(bytes).toString("base64") });
  const outputOf = (bytes: Uint8Array) => outputBytes(chunk(bytes) as TerminalEvent & { kind: "output" });

  it.each([
    ["empty", new Uint8Array()],
    ["every byte value", Uint8Array.from({ length: 256 }, (_, i) => i)],
    ["one and two bytes past a group", Uint8Array.of(0xfb, 0xff, 0x00, 0x80)],
    ["a large chunk of noise", Uint8Array.from({ length: 262144 }, (_, i) => (i * 2654435761) >>> 24)],
  ])("gives back every byte: %s", (_name, bytes) => {
    // Compared as hex text: a byte-by-byte matcher takes seconds on a large chunk.
    const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
    expect(hex(outputOf(bytes))).toBe(hex(bytes));
  });

  it("hands a character cut between two chunks on as its two halves", () => {
    const text = new TextEncoder().encode("a中文😀b");
    for (let cut = 1; cut < text.length; cut++) {
      const first = outputOf(text.slice(0, cut));
      const second = outputOf(text.slice(cut));
      expect([...first, ...second]).toEqual([...text]);
      const decoder = new TextDecoder();
      expect(decoder.decode(first, { stream: true }) + decoder.decode(second)).toBe("a中文😀b");
    }
  });
});

describe("event sequencer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["in order", [1, 2, 3, 4], [1, 2, 3, 4]],
    ["swapped", [2, 1, 4, 3], [1, 2, 3, 4]],
    ["reversed", [4, 3, 2, 1], [1, 2, 3, 4]],
    ["repeats and old numbers ignored", [1, 1, 3, 2, 2, 1, 4], [1, 2, 3, 4]],
  ])("hands events on by number: %s", (_name, arrivals, want) => {
    const got: number[] = [];
    const seq = new EventSequencer((e) => got.push(e.sequence));
    for (const n of arrivals) seq.push(output(n));
    expect(got).toEqual(want);
  });

  it("skips a lost number after the gap time, not before", () => {
    const got: number[] = [];
    const seq = new EventSequencer((e) => got.push(e.sequence), 250);
    seq.push(state(1, "connecting"));
    seq.push(output(3));
    vi.advanceTimersByTime(200);
    expect(got).toEqual([1]);
    seq.push(output(5)); // a second hole: both wait for the same timer
    vi.advanceTimersByTime(60);
    expect(got).toEqual([1, 3, 5]);
    seq.push(output(6));
    expect(got).toEqual([1, 3, 5, 6]);
  });

  it("never holds a final state behind a lost number", () => {
    const got: string[] = [];
    const seq = new EventSequencer((e) => got.push(`${e.sequence}:${e.kind === "state" ? e.state : e.kind}`));
    seq.push(state(1, "connecting"));
    seq.push(state(2, "authenticating"));
    seq.push(state(3, "connected"));
    seq.push(state(5, "closed")); // 4 was a chunk the native side dropped
    expect(got).toEqual(["1:connecting", "2:authenticating", "3:connected", "5:closed"]);
  });
});

describe("output acknowledgements", () => {
  // A terminal that takes chunks in when told to, oldest first, as xterm runs its write
  // callbacks in write order.
  const terminal = () => {
    const queue: (() => void)[] = [];
    const acks: number[] = [];
    const flow = new OutputFlow({ write: (_bytes, parsed) => queue.push(parsed), ack: (n) => acks.push(n) });
    const parseOne = () => queue.shift()?.();
    return { flow, acks, parseOne, pending: () => queue.length };
  };
  const bytes = new Uint8Array([0x61]);

  it("acknowledges a chunk on arrival when the terminal has nothing to parse", () => {
    const t = terminal();
    t.flow.push(1, bytes);
    expect(t.acks).toEqual([1]);
    expect(t.pending()).toBe(1);
  });

  it("holds the next chunk's acknowledgement until the older one is parsed", () => {
    const t = terminal();
    t.flow.push(1, bytes);
    t.flow.push(2, bytes);
    expect(t.acks).toEqual([1]);
    t.parseOne();
    expect(t.acks).toEqual([1, 2]);
    t.parseOne();
    expect(t.acks).toEqual([1, 2]);
    t.flow.push(4, bytes); // numbers may skip (a state event, a dropped chunk)
    expect(t.acks).toEqual([1, 2, 4]);
  });

  it("acknowledges an idle terminal's chunk before decoding it, a busy one's after", () => {
    const t = terminal();
    const ackedWhenDecoded: number[][] = [];
    const decode = () => (ackedWhenDecoded.push([...t.acks]), bytes);
    t.flow.push(1, decode);
    t.flow.push(2, decode);
    expect(ackedWhenDecoded).toEqual([[1], [1]]);
    t.parseOne();
    expect(t.acks).toEqual([1, 2]);
  });

  it("acknowledges a chunk the terminal takes in before its write returns", () => {
    // xterm parses at once the first write after the user typed.
    const acks: number[] = [];
    const flow = new OutputFlow({ write: (_bytes, parsed) => parsed(), ack: (n) => acks.push(n) });
    flow.push(1, bytes);
    flow.push(2, bytes);
    expect(acks).toEqual([1, 2]);
    expect(flow.backlog).toBe(0);
  });

  it("acknowledges nothing after it is closed", () => {
    const t = terminal();
    t.flow.push(1, bytes);
    t.flow.push(2, bytes);
    t.flow.close();
    t.parseOne();
    t.flow.push(3, bytes);
    expect(t.acks).toEqual([1]);
  });

  // The native side sends a chunk only when the last one is acknowledged; the terminal
  // parses at its own pace. Every pace keeps at most two chunks unparsed in the page; a
  // slow terminal has the next chunk waiting behind the one it parses.
  it.each([
    ["terminal faster than the chunks", [1, 0, 1, 0, 1, 0], 1],
    ["terminal slower than the chunks", [0, 0, 0, 1, 0, 0, 1], 2],
    ["mixed", [0, 1, 1, 0, 0, 1, 0, 1, 1], 2],
  ])("never more than two chunks unparsed: %s", (_name, pace, wantMost) => {
    const t = terminal();
    let sent = 0;
    let unacked = false;
    const send = () => {
      if (unacked || sent === 40) return;
      unacked = true;
      t.flow.push(++sent, bytes);
    };
    let seenAcks = 0;
    const deliverAcks = () => {
      while (seenAcks < t.acks.length) {
        expect(t.acks[seenAcks]).toBe(seenAcks + 1);
        seenAcks++;
        unacked = false;
      }
    };
    let most = 0;
    for (let step = 0; t.acks.length < 40 || t.pending() > 0; step++) {
      if (pace[step % pace.length] === 1) t.parseOne();
      else send();
      deliverAcks();
      most = Math.max(most, t.pending(), t.flow.backlog);
      expect(step).toBeLessThan(1000);
    }
    expect(t.acks).toHaveLength(40);
    expect(most).toBe(wantMost);
  });
});

describe("early events", () => {
  it("keeps at most 8 events before the id is known and replays them in order", () => {
    const early = new EarlyEvents();
    for (let n = 1; n <= 10; n++) early.push(output(n));
    const got: number[] = [];
    early.open("s", (e) => got.push(e.sequence));
    expect(got).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(early.dropped).toBe(2);
    early.push(output(11));
    early.push({ ...output(12), session_id: "other" });
    expect(got).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 11]);
  });
});

describe("texts", async () => {
  const { en } = await import("../src/i18n/en");
  const { NATIVE_TEXTS } = await import("../src/tools/ssh/texts");
  it("has English for every native text the page shows as it comes", () => {
    expect(NATIVE_TEXTS.filter((text) => !(text in en))).toEqual([]);
  });
});
