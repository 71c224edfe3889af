// Hashing a file the user chose, piece by piece. The shell reads the next pieces while the
// worker hashes the ones before, so reading, relaying and hashing overlap; memory holds a
// few pieces whatever the file's size. Where the engine decodes Base64 into a given buffer,
// each piece is decoded on the page into one of a few buffers that go to the worker and
// back, never copied: fresh memory of megabytes per piece costs more than the decoding.
// Cancelling stops at once: reads still under way are dropped and the worker is ended.
import { MAX_RANGE_BYTES, readFileRange } from "../../bridge/files";
import type { HashId } from "./hashes";
import { base64Length, decodeInto, HashStream, type FromWorker, type ToWorker } from "./hash-stream";

export interface Progress {
  done: number;
  size: number;
}

// Ranges asked of the shell plus pieces waiting in the worker, at most. A range passes
// several threads and processes on its way to the page, each taking it whole before
// handing it on; with eight in flight the page's thread is nearly always busy (with four
// it sat idle a quarter of the time), at about 6 MiB of the page's memory each.
const WINDOW = 8;

interface Engine {
  start(ids: HashId[], key?: Uint8Array): void;
  /** Hands a piece over; resolves when the next may be handed over. */
  piece(data: string): Promise<void>;
  /** Pieces handed over and not hashed yet. */
  queued(): number;
  /** Resolves when a piece has been hashed (or the engine failed). */
  progressed(): Promise<void>;
  finish(): Promise<[HashId, Uint8Array][]>;
  close(): void;
}

function workerEngine(onHashed: (bytes: number) => void): Engine | null {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./hash-worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
  let queued = 0;
  let failure: Error | null = null;
  let wake: (() => void) | null = null;
  let finished: { resolve: (d: [HashId, Uint8Array][]) => void; reject: (e: Error) => void } | null = null;
  const fail = (e: Error) => {
    failure ??= e;
    wake?.();
    finished?.reject(failure);
    wake = finished = null;
  };
  // Buffers back from the worker, for the next pieces; at most WINDOW exist.
  const buffers: ArrayBuffer[] = [];
  worker.onmessage = (e: MessageEvent<FromWorker>) => {
    const m = e.data;
    if (m.type === "hashed") {
      queued--;
      if (m.buffer) buffers.push(m.buffer);
      onHashed(m.bytes);
      wake?.();
      wake = null;
    } else if (m.type === "digests") {
      finished?.resolve(m.digests);
      finished = null;
    } else {
      fail(new Error(m.message));
    }
  };
  worker.onerror = (e) => {
    e.preventDefault();
    fail(new Error(e.message || "worker failed"));
  };
  const post = (m: ToWorker) => worker.postMessage(m);
  return {
    start: (ids, key) => post({ type: "start", ids, key }),
    piece: async (data) => {
      if (failure) throw failure;
      const buffer = buffers.pop() ?? new ArrayBuffer(MAX_RANGE_BYTES);
      const length = decodeInto(data, new Uint8Array(buffer));
      queued++;
      if (length === null) {
        buffers.push(buffer);
        post({ type: "piece", data });
      } else {
        worker.postMessage({ type: "bytes", buffer, length } satisfies ToWorker, [buffer]);
      }
    },
    queued: () => queued,
    progressed: async () => {
      if (!failure) await new Promise<void>((resolve) => (wake = resolve));
      if (failure) throw failure;
    },
    finish: () =>
      failure
        ? Promise.reject(failure)
        : new Promise((resolve, reject) => {
            finished = { resolve, reject };
            post({ type: "finish" });
          }),
    close: () => worker.terminate(),
  };
}

// Where no worker starts, the page hashes each piece itself and yields between pieces.
function pageEngine(onHashed: (bytes: number) => void): Engine {
  let stream: HashStream | null = null;
  return {
    start: (ids, key) => (stream = new HashStream(ids, key)),
    piece: async (data) => {
      onHashed(stream!.update(data));
      await new Promise((r) => setTimeout(r, 0));
    },
    queued: () => 0,
    progressed: async () => {},
    finish: async () => stream!.digests(),
    close: () => {},
  };
}

export class Cancelled extends Error {}

/**
 * The digests of the file at `path` (which must be in the file-system scope). Rejects
 * with Cancelled when `signal` aborts, or with the shell's error of a failed read.
 */
export async function hashFile(
  path: string,
  ids: HashId[],
  key: Uint8Array | undefined,
  onProgress: (p: Progress) => void,
  signal: AbortSignal,
): Promise<[HashId, Uint8Array][]> {
  let size = 0;
  let hashed = 0;
  const onHashed = (bytes: number) => {
    hashed += bytes;
    onProgress({ done: hashed, size: Math.max(size, hashed) });
  };
  const engine = workerEngine(onHashed) ?? pageEngine(onHashed);
  const aborted = new Promise<never>((_, reject) => {
    if (signal.aborted) reject(new Cancelled());
    signal.addEventListener("abort", () => reject(new Cancelled()), { once: true });
  });
  aborted.catch(() => {});
  const unlessCancelled = <T>(work: Promise<T>) => Promise.race([work, aborted]);

  // Reads in the order of their offsets; those still open when the run ends are dropped.
  const reads: Promise<{ data: string; size: number }>[] = [];
  let readTo = 0;
  const ask = () => {
    const read = readFileRange(path, readTo, MAX_RANGE_BYTES);
    read.catch(() => {});
    reads.push(read);
    readTo += MAX_RANGE_BYTES;
  };
  try {
    engine.start(ids, key);
    // The file's size comes with the first piece; only then are more asked for.
    ask();
    for (;;) {
      while (readTo < size && reads.length + engine.queued() < WINDOW) ask();
      if (reads.length === 0) {
        if (readTo >= size) break;
        await unlessCancelled(engine.progressed());
        continue;
      }
      const range = await unlessCancelled(reads.shift()!);
      size = range.size;
      const got = base64Length(range.data);
      if (got > 0) await unlessCancelled(engine.piece(range.data));
      // A short piece is the end of the file, even one that shrank while it was read.
      if (got < MAX_RANGE_BYTES) break;
    }
    return await unlessCancelled(engine.finish());
  } finally {
    engine.close();
  }
}
