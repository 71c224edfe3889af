// Renders the preview (and counts the words) off the page's thread: a long document takes
// markdown-it seconds, which the typing must never wait for. One text at a time; texts that
// arrive meanwhile wait, and only the newest of them is rendered next. Short texts are
// done in the page, where they take a millisecond or two and need no round trip.
import { countWords } from "./paths";
import { DocumentRenderer, type RenderedDoc } from "./render";

/** Texts up to this length are rendered in the page. */
export const IN_PAGE_CHARS = 16 * 1024;

export interface RenderRequest {
  id: number;
  text: string;
  /** False: only the words are counted (the preview is hidden). */
  render: boolean;
}
export interface RenderReply {
  id: number;
  words?: number;
  doc?: RenderedDoc;
  crash?: string;
}

export interface RenderResult {
  /** The text this result is of, and the tag it was given with. */
  text: string;
  tag: number;
  words: number;
  /** Null when only the words were asked for. */
  doc: RenderedDoc | null;
}

interface Job {
  id: number;
  tag: number;
  text: string;
  render: boolean;
  posted: number;
}

export class PreviewRenderer {
  private worker: Worker | null = null;
  /** The worker could not start (a shell that refuses them): texts are rendered in the page. */
  private unavailable = false;
  private running: Job | null = null;
  private waiting: Omit<Job, "id" | "posted"> | null = null;
  private nextId = 1;
  private disposed = false;
  private readonly local = new DocumentRenderer();

  constructor(
    private readonly onResult: (result: RenderResult) => void,
    private readonly onFailure: (message: string) => void = () => {},
  ) {}

  /** True while a text is being rendered or waits for it. */
  get busy(): boolean {
    return this.running !== null || this.waiting !== null;
  }

  /**
   * Renders `text` (or counts its words only) once the text before it is done. The result
   * carries `tag` (the page's document key).
   */
  update(text: string, render: boolean, tag: number): void {
    if (this.disposed) return;
    if (this.running) {
      this.waiting = { text, render, tag };
      return;
    }
    if (text.length <= IN_PAGE_CHARS || this.unavailable || typeof Worker === "undefined") {
      this.inPage(text, render, tag);
      return;
    }
    this.post({ id: this.nextId++, tag, text, render, posted: performance.now() });
  }

  dispose(): void {
    this.disposed = true;
    this.worker?.terminate();
    this.worker = null;
    this.running = null;
    this.waiting = null;
  }

  private inPage(text: string, render: boolean, tag: number): void {
    let result: RenderResult;
    try {
      const doc = render ? this.local.render(text) : null;
      result = { text, tag, words: doc ? doc.words : countWords(text), doc };
    } catch (e) {
      this.onFailure(String(e instanceof Error ? e.message : e));
      return;
    }
    this.onResult(result);
  }

  private post(job: Job): void {
    this.running = job;
    this.ensureWorker().postMessage({ id: job.id, text: job.text, render: job.render } satisfies RenderRequest);
  }

  private next(): void {
    const w = this.waiting;
    this.waiting = null;
    if (w) this.update(w.text, w.render, w.tag);
  }

  private ensureWorker(): Worker {
    if (this.worker) return this.worker;
    const worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<RenderReply>) => {
      const job = this.running;
      if (!job || job.id !== e.data.id) return;
      this.running = null;
      if (e.data.crash !== undefined) this.onFailure(e.data.crash);
      else {
        // How long the worker had the text, for the benchmark and the browser's profiler.
        performance.measure("kavo-markdown:worker", { start: job.posted, end: performance.now() });
        this.onResult({ text: job.text, tag: job.tag, words: e.data.words ?? 0, doc: e.data.doc ?? null });
      }
      this.next();
    };
    worker.onerror = (e) => {
      // Only a worker that failed to load gets here (the worker reports its own failures):
      // the page does the work itself from now on.
      e.preventDefault();
      const job = this.running;
      this.worker?.terminate();
      this.worker = null;
      this.running = null;
      this.unavailable = true;
      if (job) this.inPage(job.text, job.render, job.tag);
      this.next();
    };
    this.worker = worker;
    return worker;
  }
}
