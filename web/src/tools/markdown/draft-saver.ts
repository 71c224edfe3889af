// Saves the draft being edited a short pause after the last change. Each change restarts
// the wait; saves run one after another, so a new draft that is still getting its id
// from the first save is never written twice under two ids.

export const DRAFT_SAVE_DELAY_MS = 600;

export type SaveDraft = (id: string | null, title: string, body: string) => Promise<string>;

export type DraftSaveState = { kind: "idle" } | { kind: "pending" } | { kind: "saved"; at: number } | { kind: "failed"; error: unknown };

export class DraftSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private queued: { title: string; body: string | (() => string) } | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly save: SaveDraft,
    /** The draft's id, null until its first save answers one. */
    public id: string | null,
    private readonly onSaved: (id: string, title: string, body: string) => void,
    private readonly onState: (state: DraftSaveState) => void = () => {},
  ) {}

  /**
   * A change: the draft is written once no other change came for the delay. `body` may be
   * a function that makes the text when it is written (a long text costs time to make).
   */
  schedule(title: string, body: string | (() => string)): void {
    this.queued = { title, body };
    this.onState({ kind: "pending" });
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), DRAFT_SAVE_DELAY_MS);
  }

  /** Writes a waiting change now; resolves when every save started so far has ended. */
  flush(): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const next = this.queued;
    this.queued = null;
    if (next) {
      this.chain = this.chain.then(async () => {
        try {
          if (typeof next.body === "function") next.body = next.body();
          const body = next.body;
          const id = await this.save(this.id, next.title, body);
          this.id = id;
          this.onSaved(id, next.title, body);
          if (!this.queued) this.onState({ kind: "saved", at: Date.now() });
        } catch (error) {
          // Kept for the next change or a retry.
          this.queued ??= next;
          this.onState({ kind: "failed", error });
        }
      });
    }
    return this.chain;
  }

  /** Forgets a waiting change (the draft was deleted or saved as a file). */
  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.queued = null;
  }
}
