// When the terminal acknowledges an output chunk. The native side sends the next chunk
// only after the last one is acknowledged; acknowledging only once xterm has parsed a
// chunk would leave xterm idle for the whole round trip (acknowledgement out, next chunk
// in). So a chunk is acknowledged as soon as xterm has nothing older left to parse: on
// arrival when xterm is idle, otherwise when the older chunk's write callback runs. The
// next chunk then travels while this one is parsed, and at most two chunks wait in the
// page (the one being parsed and the one behind it), since the native side never has
// more than one unacknowledged.

export interface OutputSink {
  /** Hands bytes to the terminal; `parsed` runs once it has taken them in (xterm's write callback). */
  write(bytes: Uint8Array, parsed: () => void): void;
  /** Acknowledges a chunk to the native side. */
  ack(sequence: number): void;
}

interface Unparsed {
  sequence: number;
  acked: boolean;
}

export class OutputFlow {
  /** Chunks handed to the terminal whose write callback has not run, oldest first. */
  private unparsed: Unparsed[] = [];
  private closed = false;

  constructor(private readonly sink: OutputSink) {}

  /** Chunks in the page that the terminal has not taken in yet. */
  get backlog(): number {
    return this.unparsed.length;
  }

  /**
   * Hands a chunk to the terminal. `bytes` may be a function that decodes them: a chunk
   * with nothing older left to parse is acknowledged first, so the next chunk's trip
   * starts before this one is even decoded.
   */
  push(sequence: number, bytes: Uint8Array | (() => Uint8Array), parsed?: () => void): void {
    const entry: Unparsed = { sequence, acked: false };
    this.unparsed.push(entry);
    this.ackReady();
    this.sink.write(typeof bytes === "function" ? bytes() : bytes, () => {
      // xterm runs write callbacks in write order, and right after the user typed it
      // parses a write at once, before `write` returns.
      const i = this.unparsed.indexOf(entry);
      if (i >= 0) this.unparsed.splice(i, 1);
      this.ack(entry);
      parsed?.();
      this.ackReady();
    });
  }

  /** No more acknowledgements (the session ended or the tab closed). */
  close(): void {
    this.closed = true;
    this.unparsed = [];
  }

  // Acknowledges the oldest unparsed chunk: nothing older is left for xterm.
  private ackReady(): void {
    const head = this.unparsed[0];
    if (head) this.ack(head);
  }

  private ack(entry: Unparsed): void {
    if (this.closed || entry.acked) return;
    entry.acked = true;
    this.sink.ack(entry.sequence);
  }
}
