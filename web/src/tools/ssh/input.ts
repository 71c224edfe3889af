// Terminal input: typed and pasted text goes to the session as UTF-8 in pieces of at
// most 61440 bytes (under the native 64 KiB limit per call), one call after the other,
// so the server sees the bytes in the order they were typed.

/** The largest piece of input sent in one call. */
export const MAX_INPUT_PIECE = 61440;

const encoder = new TextEncoder();

/**
 * Cuts UTF-8 bytes into pieces of at most `max` bytes, never inside a character (a
 * piece ends before a continuation byte), so each piece is valid UTF-8 on its own.
 */
export function splitUtf8(bytes: Uint8Array, max = MAX_INPUT_PIECE): Uint8Array[] {
  const pieces: Uint8Array[] = [];
  let start = 0;
  while (bytes.length - start > max) {
    let end = start + max;
    // Back up over continuation bytes (10xxxxxx) so the next piece starts a character.
    while (end > start && (bytes[end]! & 0xc0) === 0x80) end--;
    if (end === start) end = start + max; // not UTF-8 at all: cut where the limit is
    pieces.push(bytes.subarray(start, end));
    start = end;
  }
  if (start < bytes.length) pieces.push(bytes.subarray(start));
  return pieces;
}

/** Terminal input text (xterm's onData) as UTF-8 pieces. */
export function encodeInput(text: string, max = MAX_INPUT_PIECE): Uint8Array[] {
  return splitUtf8(encoder.encode(text), max);
}

/** xterm's onBinary data: one byte per character. */
export function binaryBytes(text: string): Uint8Array {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 0xff;
  return out;
}

/** The native refusal that means "try again in a moment". */
export const QUEUE_FULL = "SSH 会话命令队列已满";

export interface InputSink {
  /** Sends one piece; rejects with the command's error. */
  send(bytes: Uint8Array): Promise<unknown>;
  /** A piece could not be sent (the rest of the queue is dropped). */
  failed(error: unknown): void;
  /** Whether a refusal is worth a retry after `retryDelayMs`. */
  retryable(error: unknown): boolean;
}

/**
 * The input of one session: pieces wait in order and go out one call at a time. Input
 * that arrives while a call runs is joined with what waits (up to the piece limit), so
 * fast typing costs fewer calls without ever reordering bytes.
 */
export class InputQueue {
  private waiting: Uint8Array[] = [];
  private busy = false;
  private closed = false;

  constructor(
    private readonly sink: InputSink,
    private readonly max = MAX_INPUT_PIECE,
    private readonly retryDelayMs = 20,
  ) {}

  push(bytes: Uint8Array): void {
    if (this.closed || bytes.length === 0) return;
    for (const piece of splitUtf8(bytes, this.max)) {
      const last = this.waiting[this.waiting.length - 1];
      if (last && last.length + piece.length <= this.max) {
        const joined = new Uint8Array(last.length + piece.length);
        joined.set(last);
        joined.set(piece, last.length);
        this.waiting[this.waiting.length - 1] = joined;
      } else {
        this.waiting.push(piece);
      }
    }
    void this.pump();
  }

  pushText(text: string): void {
    this.push(new TextEncoder().encode(text));
  }

  /** Bytes waiting to be sent (not counting the call in flight). */
  get pending(): number {
    return this.waiting.reduce((n, p) => n + p.length, 0);
  }

  /** Drops what waits and accepts nothing more. */
  close(): void {
    this.closed = true;
    this.waiting = [];
  }

  private async pump(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      while (!this.closed && this.waiting.length) {
        // Out of the waiting list while in flight: new input must not join a piece
        // that is already on its way.
        const piece = this.waiting.shift()!;
        try {
          await this.sink.send(piece);
        } catch (e) {
          if (this.closed) return;
          if (this.sink.retryable(e)) {
            this.waiting.unshift(piece);
            await new Promise((r) => setTimeout(r, this.retryDelayMs));
            continue;
          }
          this.waiting = [];
          this.sink.failed(e);
          return;
        }
      }
    } finally {
      this.busy = false;
    }
  }
}
