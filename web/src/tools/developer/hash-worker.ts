// The hashing worker: keeps the running hashes of one file off the page's thread.
import { HashStream, type FromWorker, type ToWorker } from "./hash-stream";

let stream: HashStream | null = null;
const post = (m: FromWorker) => (self as unknown as Worker).postMessage(m);

self.onmessage = (e: MessageEvent<ToWorker>) => {
  const m = e.data;
  try {
    if (m.type === "start") stream = new HashStream(m.ids, m.key);
    else if (m.type === "piece") post({ type: "hashed", bytes: stream!.update(m.data) });
    else post({ type: "digests", digests: stream!.digests() });
  } catch (err) {
    post({ type: "failed", message: err instanceof Error ? err.message : String(err) });
  }
};
