// Runs the page's jobs: in the page only where the cost is known to be small (checking
// JSON, or a short text), otherwise in a worker, so that typing, scrolling and the cancel
// button stay live. A few hundred bytes of YAML aliases or of deep nesting can stand for
// megabytes of output, so formatting and converting always go to the worker.
// One job at a time per runner; a new job or cancel() ends the one before (a running
// worker is ended and started again on demand). A job's bytes are moved to the worker,
// not copied, once the worker has said it is ready: one that cannot load (a shell that
// refuses workers) leaves the bytes to the page, which then does the work itself.
import { runJob, type Job, type JobResult } from "./engine";
import { BufferPool } from "./utf8";

export const WORKER_THRESHOLD = 1 << 20;
/** YAML this short is read in the page: the reader is linear and aliases stay unexpanded. */
const SHORT_YAML = 16 << 10;

/** Whether a job's cost follows its text's length closely enough to run it in the page. */
export function runsInPage(job: Job): boolean {
  if (job.op !== "analyse") return false;
  return job.text.length <= (job.syntax === "json" ? WORKER_THRESHOLD : SHORT_YAML);
}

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
  returned?: (buffer: ArrayBuffer) => void;
}

export class JobRunner {
  private worker: Promise<Worker | null> | null = null;
  private live: Worker | null = null;
  /** The worker could not start (a shell that refuses them): jobs run in the page. */
  private unavailable = false;
  private pending: Pending | null = null;
  private nextId = 1;

  /**
   * `spares`: big buffers to write the next texts into, the page's and, while it has a
   * job, the worker's (runners may share them).
   */
  constructor(readonly spares: BufferPool = new BufferPool()) {}

  /**
   * `returned` gets the buffer of the job's bytes back, unchanged, once a worker is done
   * with them (not when the job runs in the page, which leaves them where they are, nor
   * when it is cancelled); without it the buffer goes to the spares.
   */
  run(job: Job, onProgress: (done: number) => void = () => {}, returned?: (buffer: ArrayBuffer) => void): Promise<JobResult> {
    this.cancel();
    if (runsInPage(job) || this.unavailable || typeof Worker === "undefined") {
      // A few milliseconds of work: no round trip to the worker.
      return new Promise((resolve, reject) => {
        try {
          resolve(runJob(job, onProgress));
        } catch (e) {
          reject(e);
        }
      });
    }
    const id = this.nextId++;
    return new Promise<JobResult>((resolve, reject) => {
      const pending: Pending = { id, job, posted: 0, resolve, reject, onProgress, ...(returned ? { returned } : {}) };
      this.pending = pending;
      void this.ensureWorker().then((worker) => {
        if (this.pending !== pending) return;
        if (!worker) return this.runHere(pending);
        pending.posted = performance.now();
        const spares = this.spares.drain();
        worker.postMessage({ id, job, spares }, [...(typeof job.text === "string" ? [] : [job.text.buffer as ArrayBuffer]), ...spares]);
      });
    });
  }

  private runHere(p: Pending): void {
    this.pending = null;
    try {
      p.resolve(runJob(p.job, p.onProgress));
    } catch (e) {
      p.reject(e);
    }
  }

  /** Starts the worker ahead of a big job, so that the job need not wait for it to load. */
  warm(): void {
    void this.ensureWorker();
  }

  get busy(): boolean {
    return this.pending !== null;
  }

  cancel(): void {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    this.stop();
    p.reject(new Cancelled());
  }

  dispose(): void {
    this.cancel();
    this.stop();
  }

  private stop(): void {
    this.live?.terminate();
    this.live = null;
    this.worker = null;
  }

  /** The worker once it is ready, or null when it cannot start. */
  private ensureWorker(): Promise<Worker | null> {
    if (this.unavailable || typeof Worker === "undefined") return Promise.resolve(null);
    if (this.worker) return this.worker;
    const started = new Promise<Worker | null>((resolve) => {
      let worker: Worker;
      try {
        worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
      } catch {
        this.unavailable = true;
        return resolve(null);
      }
      this.live = worker;
      let ready = false;
      worker.onmessage = (e: MessageEvent<{ ready?: true; id: number; progress?: number; result?: JobResult; crash?: string; spares?: ArrayBuffer[]; input?: ArrayBuffer | null }>) => {
        if (e.data.ready) {
          ready = true;
          return resolve(worker);
        }
        for (const b of e.data.spares ?? []) this.spares.put(b);
        const p = this.pending;
        const input = e.data.input;
        if (input) {
          if (p?.id === e.data.id && p.returned) p.returned(input);
          else this.spares.put(input);
        }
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
        e.preventDefault();
        if (this.live === worker) this.stop();
        if (!ready) {
          // It failed to load: the page does the work itself from now on.
          this.unavailable = true;
          return resolve(null);
        }
        // It died with a job (the worker reports the errors of its own code).
        const p = this.pending;
        this.pending = null;
        p?.reject(new Error(e.message || "worker failed"));
      };
    });
    this.worker = started;
    return started;
  }
}
