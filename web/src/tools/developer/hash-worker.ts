// The hashing worker: keeps the running hashes of one file off the page's thread.
import { HashStream, type FromWorker, type ToWorker } from "./hash-stream";

let stream: HashStream | null = null;
let failed = false;
const post = (m: FromWorker) => (self as unknown as Worker).postMessage(m);

self.onmessage = (e: MessageEvent<ToWorker>) => {
  const m = e.data;
  // After a failure the pieces still queued behind it are not hashed: the page has its
  // answer already and ends the worker.
  if (failed) return;
  try {
    if (m.type === "start") stream = new HashStream(m.ids, m.key);
    else if (m.type === "piece") post({ type: "hashed", bytes: stream!.update(m.data) });
    else if (m.type === "bytes") {
      const bytes = stream!.updateBytes(new Uint8Array(m.buffer, 0, m.length));
      (self as unknown as Worker).postMessage({ type: "hashed", bytes, buffer: m.buffer } satisfies FromWorker, [m.buffer]);
    }
    else post({ type: "digests", digests: stream!.digests() });
  } catch (err) {
    failed = true;
    post({ type: "failed", message: err instanceof Error ? err.message : String(err) });
  }
};
