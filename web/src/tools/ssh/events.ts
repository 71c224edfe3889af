// Terminal events of one session are numbered by the native side, but events from
// different native emitters may arrive out of order. These helpers hand them on in
// number order, and hold the events that arrive before the session id is known.
import { base64Bytes } from "../../bridge/base64";
import type { TerminalEvent } from "./api";

/** The bytes of an output chunk, exactly as the remote program wrote them. */
export function outputBytes(event: TerminalEvent & { kind: "output" }): Uint8Array {
  return base64Bytes(event.bytes);
}

/**
 * Hands events on in sequence order, starting at 1. An event that arrives early waits
 * for the ones before it. A number can be lost for good (a chunk the native side
 * dropped), so when the oldest waiting event has waited `gapMs` the gap is skipped; a
 * final state ("closed", "failed") never waits. Repeated or older numbers are ignored.
 */
export class EventSequencer {
  private next = 1;
  private waiting = new Map<number, TerminalEvent>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly deliver: (event: TerminalEvent) => void,
    private readonly gapMs = 250,
  ) {}

  push(event: TerminalEvent): void {
    const n = event.sequence;
    if (!Number.isSafeInteger(n) || n < this.next || this.waiting.has(n)) return;
    this.waiting.set(n, event);
    this.drain();
    if (this.waiting.size === 0) return this.stopTimer();
    const final = [...this.waiting.values()].some((e) => e.kind === "state" && (e.state === "closed" || e.state === "failed"));
    if (final) this.skipGap();
    else if (!this.timer) this.timer = setTimeout(() => ((this.timer = null), this.skipGap()), this.gapMs);
  }

  /** The number the sequencer waits for now. */
  get expected(): number {
    return this.next;
  }

  dispose(): void {
    this.stopTimer();
    this.waiting.clear();
  }

  private drain(): void {
    for (let e = this.waiting.get(this.next); e; e = this.waiting.get(this.next)) {
      this.waiting.delete(this.next);
      this.next++;
      this.deliver(e);
    }
  }

  // Delivers everything that waits, in order, over the missing numbers.
  private skipGap(): void {
    while (this.waiting.size) {
      this.next = Math.min(...this.waiting.keys());
      this.drain();
    }
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

/** How many events of a session are kept before its id is known. */
export const EARLY_EVENT_LIMIT = 8;

/**
 * The events of a session's channel that arrive before `ssh_connect` has answered:
 * at most `limit` are kept (later ones are counted and dropped), and replayed in
 * arrival order once the session id is known. After that events pass straight through.
 */
export class EarlyEvents {
  private held: TerminalEvent[] = [];
  private target: ((event: TerminalEvent) => void) | null = null;
  private sessionId: string | null = null;
  dropped = 0;

  constructor(private readonly limit = EARLY_EVENT_LIMIT) {}

  push(event: TerminalEvent): void {
    if (this.target) {
      if (event.session_id === this.sessionId) this.target(event);
      return;
    }
    if (this.held.length < this.limit) this.held.push(event);
    else this.dropped++;
  }

  /** The session is known: replays its held events, then passes new ones on. */
  open(sessionId: string, target: (event: TerminalEvent) => void): void {
    this.sessionId = sessionId;
    this.target = target;
    const held = this.held;
    this.held = [];
    for (const e of held) if (e.session_id === sessionId) target(e);
  }
}
