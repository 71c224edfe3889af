// Keeping the JSON tool's document for the next opening. Saves run one at a time, a
// moment after the last change, and at once when the window goes (`flush`); a failed
// save leaves the document marked unsaved, so closing warns instead of losing it.
import type { DocumentToKeep, KeptDocument, Mode } from "./api";

/** How long typing must pause before the document is saved. */
export const KEEP_DELAY_MS = 500;

/** Where the document goes; `read` takes the current one when a save starts. */
export interface KeepTarget {
  read(): Promise<DocumentToKeep>;
  write(doc: DocumentToKeep): Promise<void>;
  /** False while a save a moment after a change should wait (it waits as long again). */
  quiet?(): boolean;
}

export class DocumentKeeper {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private dirty = false;
  private running: Promise<void> = Promise.resolve();
  private inFlight = 0;
  /** The last save's failure (its raw text), null once one succeeds. */
  failure: string | null = null;

  constructor(
    private readonly target: KeepTarget,
    private readonly onFailure: (failure: string | null) => void = () => {},
    private readonly delayMs = KEEP_DELAY_MS,
  ) {}

  /** The document changed: it is saved once changes pause. */
  changed(): void {
    this.dirty = true;
    if (this.timer) clearTimeout(this.timer);
    this.arm();
  }

  private arm(): void {
    this.timer = setTimeout(() => {
      if (this.target.quiet && !this.target.quiet()) return this.arm();
      void this.flush().catch(() => {});
    }, this.delayMs);
  }

  /** True while something is not yet in the file (a change waiting, or a save running). */
  get pending(): boolean {
    return this.dirty || this.inFlight > 0;
  }

  /**
   * Saves now what has changed, after any save already running. Resolves once the
   * document as it is now is in the file; rejects with the failure's text.
   */
  flush(): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.dirty) return this.running;
    this.dirty = false;
    this.inFlight++;
    const save = this.running
      .catch(() => {})
      .then(async () => {
        try {
          await this.target.write(await this.target.read());
          if (this.failure !== null) {
            this.failure = null;
            this.onFailure(null);
          }
        } catch (e) {
          // Still unsaved: the next change or the close tries again.
          this.dirty = true;
          this.failure = typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e);
          this.onFailure(this.failure);
          throw this.failure;
        } finally {
          this.inFlight--;
        }
      });
    this.running = save;
    return save;
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

/** Local storage as the tool used it before it had a file of its own. */
export const LEGACY_INPUT_KEY = "kavo.json.input";
export const LEGACY_MODE_KEY = "kavo.json.mode";

export interface LegacyStorage {
  getItem(key: string): string | null;
  removeItem(key: string): void;
}

function legacyMode(value: string | null): Mode {
  return value === "json" || value === "yaml" ? value : "auto";
}

/**
 * The document to open with: the kept one; otherwise one still in local storage, which
 * moves into the file once (and leaves local storage only when the file has it).
 */
export async function restoreDocument(
  load: () => Promise<KeptDocument | null>,
  save: (doc: KeptDocument) => Promise<void>,
  storage: LegacyStorage | null,
): Promise<KeptDocument> {
  const kept = await load();
  const text = read(storage, LEGACY_INPUT_KEY);
  const mode = read(storage, LEGACY_MODE_KEY);
  const forget = () => {
    remove(storage, LEGACY_INPUT_KEY);
    remove(storage, LEGACY_MODE_KEY);
  };
  if (kept) {
    if (text !== null || mode !== null) forget();
    return kept;
  }
  const doc: KeptDocument = { mode: legacyMode(mode), text: text ?? "" };
  if (text !== null || mode !== null) {
    try {
      await save(doc);
      forget();
    } catch {
      // stays in local storage for the next opening
    }
  }
  return doc;
}

function read(storage: LegacyStorage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function remove(storage: LegacyStorage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // storage refused: nothing to forget
  }
}
