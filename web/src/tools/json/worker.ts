// The worker behind big documents: runs one job at a time and posts its progress now and
// then, and the result with the tree's arrays moved, not copied. The page cancels a job
// by ending the worker.
import { runJob, type Job } from "./engine";
import { treeBuffers } from "./tree";

interface Scope {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<{ id: number; job: Job }>) => void) | null;
}
const scope = self as unknown as Scope;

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
  const transfer = result.op === "analyse" && result.analysis.tree ? treeBuffers(result.analysis.tree) : [];
  scope.postMessage({ id, result }, transfer);
};
