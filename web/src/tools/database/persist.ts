// Writes one of the tool's files a short pause after the last change; one write at a
// time, the newest value wins. The state store says how the last write went.
import { createStore } from "../../shell/store";
import { errorText } from "./api";

export type SaveState = { kind: "saved" } | { kind: "pending" } | { kind: "failed"; error: string };

export class Saver<T> {
  readonly state = createStore<SaveState>({ kind: "saved" });
  private latest: { value: T } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;

  constructor(
    private readonly write: (value: T) => Promise<unknown>,
    private readonly delay = 400,
  ) {}

  schedule(value: T): void {
    this.latest = { value };
    this.state.set({ kind: "pending" });
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.delay);
  }

  async flush(): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.running || !this.latest) return;
    const { value } = this.latest;
    this.latest = null;
    this.running = true;
    try {
      await this.write(value);
      if (!this.latest) this.state.set({ kind: "saved" });
    } catch (e) {
      this.state.set({ kind: "failed", error: errorText(e) });
    } finally {
      this.running = false;
      if (this.latest) void this.flush();
    }
  }
}
