// The worker behind big documents: runs one job at a time and posts its progress now and
// then, and the result with its buffers (the tree's arrays, a new text's bytes) moved,
// not copied. Buffers the page no longer needs come with a job and go back with its
// result, and so do the job's own bytes, untouched, so that big texts are written into memory
// that was written before (see BufferPool). It says it is ready first, so the page
// knows it loaded before it hands a buffer over. The page cancels a job by ending it.
import { runJob, type Job, type JobResult } from "./engine";
import { treeBuffers } from "./tree";
import { BufferPool } from "./utf8";

interface Scope {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<{ id: number; job: Job; spares: ArrayBuffer[] }>) => void) | null;
}
const scope = self as unknown as Scope;

function buffers(result: JobResult): ArrayBuffer[] {
  if (result.op === "analyse") return result.analysis.tree ? treeBuffers(result.analysis.tree) : [];
  if ((result.op === "format" || result.op === "convert") && typeof result.text !== "string") {
    const checked = result.op === "format" && result.analysis?.tree ? treeBuffers(result.analysis.tree) : [];
    return [result.text.buffer as ArrayBuffer, ...(result.twin ? [result.twin.buffer as ArrayBuffer] : []), ...checked];
  }
  return [];
}

scope.onmessage = (e) => {
  const { id, job, spares } = e.data;
  const pool = new BufferPool(spares.length);
  for (const b of spares) pool.put(b);
  let last = 0;
  let result;
  try {
    result = runJob(
      job,
      (done) => {
        const now = performance.now();
        if (now - last < 50) return;
        last = now;
        scope.postMessage({ id, progress: done });
      },
      pool,
    );
  } catch (err) {
    scope.postMessage({ id, crash: String(err instanceof Error ? err.message : err) });
    return;
  }
  // The copy of a new text for its check is written here, not on the page's thread (a
  // result that comes with its check needs none).
  if (job.op !== "analyse" && job.twin && (result.op === "format" || result.op === "convert") && typeof result.text !== "string" && !(result.op === "format" && (result.same || result.analysis))) {
    const twin = pool.bytes(result.text.length).subarray(0, result.text.length);
    twin.set(result.text);
    result.twin = twin;
  }
  const moved = buffers(result);
  const back = pool.drain().filter((b) => !moved.includes(b));
  // The job's own bytes go back as they came (the page may still know whose text they are).
  const given = typeof job.text === "string" ? null : (job.text.buffer as ArrayBuffer);
  const input = given && !moved.includes(given) && !back.includes(given) ? given : null;
  scope.postMessage({ id, result, spares: back, input }, [...moved, ...back, ...(input ? [input] : [])]);
};
scope.postMessage({ ready: true });
