// Renders the preview (and counts the words) off the page's thread: a long document takes
// markdown-it seconds, which the typing must never wait for. The renderer keeps its own
// copy of the text: a document is sent whole when it opens, then only the editor's
// changes, and the renderer answers with the blocks that changed (render-session.ts). So
// nothing here costs the page time in proportion to the document's length while the user
// types. One request at a time; edits that come meanwhile are gathered into the next one.
// Short texts are done in the page, where they take a millisecond or two and need no
// round trip.
import type { ChangeSet, Text } from "@codemirror/state";
import type { RenderedDoc } from "./render";
import { applyPatch, editsOf, RenderSession, ReplyParts, unpackDoc, type HtmlPart, type RenderReply, type RenderRequest } from "./render-session";

/** Texts up to this length are rendered in the page. */
export const IN_PAGE_CHARS = 16 * 1024;

/** Which blocks of a rendering differ from those of the rendering before it. */
export interface BlockChange {
  /** The rendering before, which this one differs from. */
  before: RenderedDoc;
  from: number;
  /** Blocks of the rendering before, from `from` on, that are gone. */
  removed: number;
  /** Blocks of this rendering, from `from` on, that are new. */
  added: number;
}

export interface RenderResult {
  /** The tag the document was opened with (the page's document key). */
  tag: number;
  /** The version of the text this result is of (see PreviewRenderer.latest). */
  version: number;
  words: number;
  /** Null when only the words were asked for. */
  doc: RenderedDoc | null;
  /** Null: any block may have changed. */
  change: BlockChange | null;
}

interface Job {
  id: number;
  tag: number;
  render: boolean;
  posted: number;
}

export class PreviewRenderer {
  private worker: Worker | null = null;
  /** The worker could not start (a shell that refuses them): texts are rendered in the page. */
  private unavailable = false;
  private disposed = false;
  private readonly local = new RenderSession();
  private tag = 0;
  /** The newest text and its version. */
  private source: string | Text = "";
  /** The opened text's bytes, when it came from a file: sent in its place once. */
  private utf8: ArrayBuffer[] | null = null;
  private version = 0;
  /** The changes since the text last sent. */
  private unsent: ChangeSet | null = null;
  /** The next request sends the whole text: a new document, or the renderer lost track. */
  private whole = true;
  /** The version of the text last sent, and where it went. */
  private sent = -1;
  private sentTo: "page" | "worker" | null = null;
  private render = true;
  /** The rendering the page holds. */
  private have: { version: number; doc: RenderedDoc } | null = null;
  private running: Job | null = null;
  private readonly parts = new ReplyParts();
  /** flush() was called while a request ran. */
  private again = false;
  private nextId = 1;

  constructor(
    private readonly onResult: (result: RenderResult) => void,
    private readonly onFailure: (message: string) => void = () => {},
  ) {}

  /** The version of the newest text: it counts every change. */
  get latest(): number {
    return this.version;
  }

  /** True while the newest text's result has not come. */
  get busy(): boolean {
    return this.running !== null || this.sent !== this.version;
  }

  /**
   * A document to show: its text is sent whole at once (as `utf8`, its UTF-8 bytes, when
   * given: they are handed over, not copied). The results carry `tag`.
   */
  open(tag: number, text: string, render: boolean, utf8: ArrayBuffer[] | null = null): void {
    this.tag = tag;
    this.source = text;
    this.utf8 = utf8;
    this.version++;
    this.unsent = null;
    this.whole = true;
    this.have = null;
    this.flush(render);
  }

  /** The editor's change of the open document; sent with the next flush. */
  edit(tag: number, text: Text, changes: ChangeSet): void {
    if (tag !== this.tag || this.disposed) return;
    // Changes that do not follow the text before (never expected) make the text go whole.
    if (changes.length !== this.source.length) {
      this.whole = true;
      this.unsent = null;
    } else if (!this.whole) this.unsent = this.unsent ? this.unsent.compose(changes) : changes;
    this.source = text;
    this.utf8 = null;
    this.version++;
  }

  /** Renders the newest text (or counts its words only), once the request before has come back. */
  flush(render: boolean): void {
    if (this.disposed) return;
    this.render = render;
    if (this.running) {
      this.again = true;
      return;
    }
    this.send();
  }

  dispose(): void {
    this.disposed = true;
    this.worker?.terminate();
    this.worker = null;
    this.running = null;
  }

  private send(): void {
    const render = this.render;
    const haveVersion = this.have?.version ?? null;
    if (!this.whole && this.sent === this.version && (!render || haveVersion === this.version)) return;
    const to = this.source.length <= IN_PAGE_CHARS || this.unavailable || typeof Worker === "undefined" ? "page" : "worker";
    const head = { id: this.nextId++, version: this.version, render, have: haveVersion };
    let request: RenderRequest;
    const utf8 = this.utf8;
    this.utf8 = null;
    if (this.whole || to !== this.sentTo) {
      const s = this.source;
      if (utf8 && to === "worker") request = { ...head, utf8 };
      else request = { ...head, text: typeof s === "string" ? s : s.toString() };
    } else request = { ...head, base: this.sent, edits: this.unsent ? editsOf(this.unsent) : [] };
    this.whole = false;
    this.unsent = null;
    this.sent = this.version;
    this.sentTo = to;
    const job: Job = { id: head.id, tag: this.tag, render, posted: performance.now() };
    this.running = job;
    if (to === "page") this.receive(job, this.local.handle(request));
    else this.ensureWorker().postMessage(request, "utf8" in request ? request.utf8 : []);
  }

  private receive(job: Job, reply: RenderReply): void {
    this.running = null;
    const mine = job.tag === this.tag;
    if (reply.crash !== undefined) {
      // The renderer starts afresh: the next request sends the whole text.
      this.whole = true;
      this.have = null;
      if (mine) this.onFailure(reply.crash);
    } else if (reply.resend) {
      this.whole = true;
      this.again = true;
    } else if (mine && reply.version !== undefined) {
      let doc: RenderedDoc | null = null;
      let change: BlockChange | null = null;
      if (reply.doc) doc = unpackDoc(reply.doc);
      else if (reply.patch) {
        const p = reply.patch;
        if (this.have && this.have.version === p.base) {
          doc = applyPatch(this.have.doc, p);
          change = { before: this.have.doc, from: p.from, removed: p.removed, added: p.blocks.length };
        } else {
          // Not the rendering held here: ask for a whole one.
          this.have = null;
          this.again = true;
        }
      }
      if (doc) this.have = { version: reply.version, doc };
      if (doc || !job.render) this.onResult({ tag: job.tag, version: reply.version, words: reply.words ?? 0, doc, change });
    }
    if (this.again && !this.disposed) {
      this.again = false;
      this.send();
    }
  }

  private ensureWorker(): Worker {
    if (this.worker) return this.worker;
    const worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<RenderReply | HtmlPart>) => {
      const job = this.running;
      if (!job || job.id !== e.data.id) return;
      const reply = this.parts.take(e.data);
      if (!reply) return;
      // How long the worker had the request, for the benchmark and the browser's profiler.
      performance.measure("kavo-markdown:worker", { start: job.posted, end: performance.now() });
      this.receive(job, reply);
    };
    worker.onerror = (e) => {
      // Only a worker that failed to load gets here (the worker reports its own failures):
      // the page does the work itself from now on, starting with the whole text.
      e.preventDefault();
      this.worker?.terminate();
      this.worker = null;
      this.unavailable = true;
      this.whole = true;
      this.running = null;
      this.again = false;
      this.send();
    };
    this.worker = worker;
    return worker;
  }
}
