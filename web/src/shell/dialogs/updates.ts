// Application update state shared by the settings section and the notice above the
// home views. Two paths exist: the self-updater (every build here) and the app store
// (only when the account snapshot says the build is packaged). The controller holds
// plain numbers and codes; the components turn them into texts.
import { createStore, type Store } from "../store";

export type UpdatePhase =
  | "idle" // nothing checked yet
  | "checking"
  | "current" // checked: nothing newer
  | "available"
  | "confirming" // store path: waiting for the user to confirm the install
  | "installing"
  | "installed"
  | "cancelled"
  | "failed";

export type FailureKind = "check" | "install" | "restart" | "store";

export interface UpdateState {
  phase: UpdatePhase;
  path: "updater" | "store";
  /** Version offered by the self-updater. */
  version: string | null;
  notes: string | null;
  /** Store path: number of available updates. */
  count: number;
  /** Bytes received so far and the announced size (null when unknown). */
  downloaded: number;
  total: number | null;
  /** Store path: progress fraction 0..1, and whether the system is installing. */
  fraction: number | null;
  systemInstalling: boolean;
  /** Download done, the archive is being verified and put in place. */
  verifying: boolean;
  failure: FailureKind | null;
  /** Store path: the error code and hresult; otherwise the native text (kept for the log). */
  errorCode: string | null;
  hresult: string | null;
  errorText: string | null;
  /** A quiet check failed: the notice and the section stay silent about it. */
  quiet: boolean;
}

/** The progress events of the self-updater's download, as the native side sends them. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface StoreProgress {
  progress?: number;
  installing?: boolean;
}

export interface StoreError {
  code: string;
  hresult: string | null;
}

/** What the controller needs from the native side; `api.ts` has the real one. */
export interface UpdateBackend {
  checkUpdate(): Promise<{ version: string; notes?: string | null } | null>;
  installUpdate(onEvent: (event: DownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
  checkStoreUpdates(): Promise<{ count: number }>;
  installStoreUpdates(onProgress: (p: StoreProgress) => void): Promise<string>;
  openStorePage(): Promise<void>;
}

export function initialUpdateState(): UpdateState {
  return {
    phase: "idle",
    path: "updater",
    version: null,
    notes: null,
    count: 0,
    downloaded: 0,
    total: null,
    fraction: null,
    systemInstalling: false,
    verifying: false,
    failure: null,
    errorCode: null,
    hresult: null,
    errorText: null,
    quiet: false,
  };
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function storeError(error: unknown): StoreError {
  if (error && typeof error === "object" && typeof (error as StoreError).code === "string") {
    const e = error as StoreError;
    return { code: e.code, hresult: typeof e.hresult === "string" ? e.hresult : null };
  }
  return { code: "unknown", hresult: null };
}

export class UpdateController {
  /** The state for components (`useStore`). */
  readonly store: Store<UpdateState> = createStore(initialUpdateState());
  private quietCheckDone = false;

  constructor(private readonly backend: UpdateBackend) {}

  private get state(): UpdateState {
    return this.store.get();
  }

  private set(patch: Partial<UpdateState>): void {
    this.store.set({ ...this.store.get(), ...patch });
  }

  private busy(): boolean {
    return this.state.phase === "checking" || this.state.phase === "installing";
  }

  /** Picks the path from the account snapshot's packaged flag. */
  setPackaged(packaged: boolean): void {
    const path = packaged ? "store" : "updater";
    if (path !== this.state.path && !this.busy()) this.set({ ...initialUpdateState(), path });
  }

  /** The one automatic check after the snapshot has loaded; its failure is not shown. */
  quietCheck(): Promise<void> {
    if (this.quietCheckDone) return Promise.resolve();
    this.quietCheckDone = true;
    return this.check(true);
  }

  async check(quiet = false): Promise<void> {
    if (this.busy()) return;
    // A quiet check never replaces a result the user is looking at.
    if (quiet && this.state.phase !== "idle") return;
    this.set({ ...initialUpdateState(), path: this.state.path, phase: "checking", quiet });
    if (this.state.path === "store") {
      try {
        const { count } = await this.backend.checkStoreUpdates();
        this.set({ phase: count > 0 ? "available" : "current", count, quiet: false });
      } catch (error) {
        const e = storeError(error);
        this.fail("store", e.code, e.hresult, null, quiet);
      }
      return;
    }
    try {
      const update = await this.backend.checkUpdate();
      if (update) this.set({ phase: "available", version: update.version, notes: update.notes ?? null, quiet: false });
      else this.set({ phase: "current", quiet: false });
    } catch (error) {
      this.fail("check", null, null, errorText(error), quiet);
    }
  }

  private fail(failure: FailureKind, code: string | null, hresult: string | null, text: string | null, quiet = false) {
    // A failed quiet check goes back to "not checked": nothing to tell the user.
    if (quiet) {
      this.set({ ...initialUpdateState(), path: this.state.path });
      return;
    }
    this.set({ phase: "failed", failure, errorCode: code, hresult, errorText: text, quiet: false, verifying: false });
  }

  /** Self-updater: download and install the offered version. Store path: ask first. */
  async install(): Promise<void> {
    if (this.busy()) return;
    if (this.state.path === "store") {
      this.set({ phase: "confirming" });
      return;
    }
    this.set({ phase: "installing", downloaded: 0, total: null, verifying: false, failure: null });
    try {
      await this.backend.installUpdate((event) => this.onDownloadEvent(event));
      this.set({ phase: "installed", verifying: false });
    } catch (error) {
      this.fail("install", null, null, errorText(error));
    }
  }

  private onDownloadEvent(event: DownloadEvent): void {
    if (this.state.phase !== "installing") return;
    switch (event.event) {
      case "Started":
        this.set({ total: event.data.contentLength ?? null, downloaded: 0 });
        break;
      case "Progress":
        this.set({ downloaded: this.state.downloaded + event.data.chunkLength });
        break;
      case "Finished":
        this.set({ verifying: true });
        break;
    }
  }

  /** Store path: the user confirmed (or refused) the install. */
  async confirmStoreInstall(go: boolean): Promise<void> {
    if (this.state.phase !== "confirming") return;
    if (!go) {
      this.set({ phase: "available" });
      return;
    }
    this.set({ phase: "installing", fraction: 0, systemInstalling: false });
    try {
      const outcome = await this.backend.installStoreUpdates((p) => {
        if (this.state.phase !== "installing") return;
        this.set({
          fraction: typeof p.progress === "number" ? Math.min(1, Math.max(0, p.progress)) : this.state.fraction,
          systemInstalling: this.state.systemInstalling || p.installing === true,
        });
      });
      if (outcome === "completed") this.set({ phase: "installed" });
      else if (outcome === "cancelled") this.set({ phase: "cancelled" });
      else this.set({ phase: "current", count: 0 });
    } catch (error) {
      const e = storeError(error);
      this.fail("store", e.code, e.hresult, null);
    }
  }

  async restart(): Promise<void> {
    try {
      await this.backend.restart();
    } catch (error) {
      this.fail("restart", null, null, errorText(error));
    }
  }

  /** Answers false when the store page could not be opened (the caller shows why). */
  async openStorePage(): Promise<boolean> {
    try {
      await this.backend.openStorePage();
      return true;
    } catch {
      return false;
    }
  }
}
