// Runs the page's jobs: in the page for small texts, in a worker above WORKER_THRESHOLD so
// that typing, scrolling and the cancel button stay live while a big document is read.
// One job at a time per runner; a new job or cancel() ends the one before (a running
// worker is ended and started again on demand).
import { runJob, type Job, type JobResult } from "./engine";

export const WORKER_THRESHOLD = 1 << 20;

export class Cancelled extends Error {
  constructor() {
    super("cancelled");
  }
}

interface Pending {
  id: number;
  job: Job;
  posted: number;
  resolve: (r: JobResult) => void;
  reject: (e: unknown) => void;
  onProgress: (done: number) => void;
}

export class JobRunner {
  private worker: Worker | null = null;
  /** The worker could not start (a shell that refuses them): jobs run in the page. */
  private unavailable = false;
  private pending: Pending | null = null;
  private nextId = 1;

  run(job: Job, onProgress: (done: number) => void = () => {}): Promise<JobResult> {
    this.cancel();
    if (job.text.length <= WORKER_THRESHOLD || this.unavailable || typeof Worker === "undefined") {
      // Small texts take a few milliseconds: no round trip to the worker.
      return new Promise((resolve, reject) => {
        try {
          resolve(runJob(job, onProgress));
        } catch (e) {
          reject(e);
        }
      });
    }
    const worker = this.ensureWorker();
    const id = this.nextId++;
    return new Promise<JobResult>((resolve, reject) => {
      this.pending = { id, job, posted: performance.now(), resolve, reject, onProgress };
      worker.postMessage({ id, job });
    });
  }

  get busy(): boolean {
    return this.pending !== null;
  }

  cancel(): void {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    this.worker?.terminate();
    this.worker = null;
    p.reject(new Cancelled());
  }

  dispose(): void {
    this.cancel();
    this.worker?.terminate();
    this.worker = null;
  }

  private ensureWorker(): Worker {
    if (this.worker) return this.worker;
    const worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<{ id: number; progress?: number; result?: JobResult; crash?: string }>) => {
      const p = this.pending;
      if (!p || p.id !== e.data.id) return;
      if (e.data.crash !== undefined) {
        this.pending = null;
        p.reject(new Error(e.data.crash));
      } else if (e.data.result) {
        this.pending = null;
        // How long the worker had the job, for the benchmark and the browser's profiler.
        performance.measure("kavo-json:worker", { start: p.posted, end: performance.now() });
        p.resolve(e.data.result);
      } else if (e.data.progress !== undefined) p.onProgress(e.data.progress);
    };
    worker.onerror = (e) => {
      // Only a worker that failed to load gets here (the worker reports its own failures):
      // the page does the work itself from now on.
      e.preventDefault();
      const p = this.pending;
      this.worker?.terminate();
      this.worker = null;
      this.pending = null;
      this.unavailable = true;
      if (p) {
        try {
          p.resolve(runJob(p.job, p.onProgress));
        } catch (err) {
          p.reject(err);
        }
      }
    };
    this.worker = worker;
    return worker;
  }
}
