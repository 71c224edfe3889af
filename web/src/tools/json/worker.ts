// The worker behind big documents: runs one job at a time and posts its progress now and
// then, and the result with its buffers (the tree's arrays, a new text's bytes) moved,
// not copied. It says it is ready first, so the page knows it loaded before it hands a
// buffer over. The page cancels a job by ending the worker.
import { runJob, type Job, type JobResult } from "./engine";
import { treeBuffers } from "./tree";

interface Scope {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<{ id: number; job: Job }>) => void) | null;
}
const scope = self as unknown as Scope;

function buffers(result: JobResult): Transferable[] {
  if (result.op === "analyse") return result.analysis.tree ? treeBuffers(result.analysis.tree) : [];
  if ((result.op === "format" || result.op === "convert") && typeof result.text !== "string") return [result.text.buffer];
  return [];
}

scope.onmessage = (e) => {
  const { id, job } = e.data;
  let last = 0;
  let result;
  try {
    result = runJob(job, (done) => {
      const now = performance.now();
      if (now - last < 50) return;
      last = now;
      scope.postMessage({ id, progress: done });
    });
  } catch (err) {
    scope.postMessage({ id, crash: String(err instanceof Error ? err.message : err) });
    return;
  }
  scope.postMessage({ id, result }, buffers(result));
};
scope.postMessage({ ready: true });
