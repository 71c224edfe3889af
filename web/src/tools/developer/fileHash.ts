// Hashing a file the user chose, piece by piece: the shell reads 4 MiB ranges while the
// worker hashes the piece before, so memory holds about two pieces whatever the file's
// size. Cancelling stops after the piece in hand.
import { MAX_RANGE_BYTES, readFileRange } from "../../bridge/files";
import type { HashId } from "./hashes";
import { base64Length, HashStream, type FromWorker, type ToWorker } from "./hash-stream";

export interface Progress {
  done: number;
  size: number;
}

interface Engine {
  start(ids: HashId[], key?: Uint8Array): void;
  piece(data: string): Promise<void>;
  finish(): Promise<[HashId, Uint8Array][]>;
  close(): void;
}

function workerEngine(): Engine | null {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./hash-worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
  let waiting: { resolve: (m: FromWorker) => void; reject: (e: Error) => void } | null = null;
  worker.onmessage = (e: MessageEvent<FromWorker>) => {
    const w = waiting;
    waiting = null;
    if (e.data.type === "failed") w?.reject(new Error(e.data.message));
    else w?.resolve(e.data);
  };
  worker.onerror = (e) => {
    e.preventDefault();
    const w = waiting;
    waiting = null;
    w?.reject(new Error(e.message || "worker failed"));
  };
  const ask = (m: ToWorker) =>
    new Promise<FromWorker>((resolve, reject) => {
      waiting = { resolve, reject };
      worker.postMessage(m);
    });
  return {
    start: (ids, key) => worker.postMessage({ type: "start", ids, key } satisfies ToWorker),
    piece: async (data) => void (await ask({ type: "piece", data })),
    finish: async () => ((await ask({ type: "finish" })) as { digests: [HashId, Uint8Array][] }).digests,
    close: () => worker.terminate(),
  };
}

// Where no worker starts, the page hashes each piece itself and yields between pieces.
function pageEngine(): Engine {
  let stream: HashStream | null = null;
  return {
    start: (ids, key) => (stream = new HashStream(ids, key)),
    piece: async (data) => {
      stream!.update(data);
      await new Promise((r) => setTimeout(r, 0));
    },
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
  const engine = workerEngine() ?? pageEngine();
  try {
    engine.start(ids, key);
    let offset = 0;
    let next = readFileRange(path, 0, MAX_RANGE_BYTES);
    for (;;) {
      const { data, size } = await next;
      if (signal.aborted) throw new Cancelled();
      const got = base64Length(data);
      offset += got;
      const more = got > 0 && offset < size;
      // The next piece is read while this one is hashed.
      if (more) next = readFileRange(path, offset, MAX_RANGE_BYTES);
      if (got > 0) await engine.piece(data);
      onProgress({ done: offset, size: Math.max(size, offset) });
      if (!more) break;
      if (signal.aborted) {
        next.catch(() => {});
        throw new Cancelled();
      }
    }
    return await engine.finish();
  } finally {
    engine.close();
  }
}
