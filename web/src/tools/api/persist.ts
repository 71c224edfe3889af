// Loading the workspace with its secrets, and saving it a short pause after each change:
// secret items first (set what changed, delete what has nothing secret left), then the
// document without secrets. One save runs at a time; changes during it are saved next.
import { createStore } from "../../shell/store";
import { deleteApiSecret, errorText, getApiSecret, loadApiWorkspace, saveApiWorkspace, setApiSecret } from "./api";
import { allRequests, readWorkspace, type Workspace } from "./model";
import {
  environmentKey,
  joinEnvironment,
  joinRequest,
  parseSecret,
  requestKey,
  splitWorkspace,
  type EnvironmentSecrets,
  type RequestSecrets,
} from "./secrets";

export const SAVE_DELAY_MS = 400;

export type SaveState = { kind: "saved" } | { kind: "pending" } | { kind: "saving" } | { kind: "failed"; error: string };

export class WorkspaceSaver {
  readonly state = createStore<SaveState>({ kind: "saved" });
  /** Secret items as last written (or read), by key. */
  private stored = new Map<string, string>();
  private latest: Workspace | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running: Promise<void> | null = null;

  /**
   * Reads the file and the secret items: the workspace to show, and the first failure
   * to read a secret (the workspace still opens; those fields stay empty).
   */
  async load(): Promise<{ ws: Workspace; secretError: string | null }> {
    const ws = readWorkspace(await loadApiWorkspace());
    this.stored.clear();
    let secretError: string | null = null;
    const read = async (key: string): Promise<string | null> => {
      try {
        const text = await getApiSecret(key);
        if (text !== null) this.stored.set(key, text);
        return text;
      } catch (e) {
        secretError ??= errorText(e);
        return null;
      }
    };
    await Promise.all([
      ...allRequests(ws).map(async (item) => {
        item.request = joinRequest(item.request, parseSecret<RequestSecrets>(await read(requestKey(item.id))));
      }),
      ...ws.environments.map(async (env, i) => {
        ws.environments[i] = joinEnvironment(env, parseSecret<EnvironmentSecrets>(await read(environmentKey(env.id))));
      }),
    ]);
    return { ws, secretError };
  }

  /** Saves `ws` after a short pause; a newer call replaces it. */
  schedule(ws: Workspace): void {
    this.latest = ws;
    this.state.set({ kind: "pending" });
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, SAVE_DELAY_MS);
  }

  /** Saves what is waiting now; resolves when everything scheduled so far is written. */
  async flush(): Promise<void> {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    while (this.running) await this.running;
    const ws = this.latest;
    if (!ws) return;
    this.latest = null;
    let ok = false;
    this.running = this.write(ws).then((done) => void (ok = done)).finally(() => (this.running = null));
    await this.running;
    if (ok && this.latest && !this.timer) await this.flush();
  }

  private async write(ws: Workspace): Promise<boolean> {
    this.state.set({ kind: "saving" });
    const { document, secrets } = splitWorkspace(ws);
    try {
      for (const [key, text] of secrets) {
        if (this.stored.get(key) === text) continue;
        await setApiSecret(key, text);
        this.stored.set(key, text);
      }
      for (const key of [...this.stored.keys()]) {
        if (secrets.has(key)) continue;
        await deleteApiSecret(key);
        this.stored.delete(key);
      }
      await saveApiWorkspace(document);
      if (!this.latest) this.state.set({ kind: "saved" });
      return true;
    } catch (e) {
      // Kept for the next change or a retry; the text is the native side's own.
      this.latest ??= ws;
      this.state.set({ kind: "failed", error: errorText(e) });
      return false;
    }
  }

  retry(): void {
    if (this.latest) void this.flush();
  }
}
