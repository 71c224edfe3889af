// One terminal tab: its xterm.js terminal, its native session and the flow between them.
// Output chunks are written into the terminal and acknowledged with their own number
// once xterm has nothing older to parse (see output-flow.ts); events are handled in
// number order; input goes out in ordered UTF-8 pieces.
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { closeChannel, type ChannelArg } from "../../bridge";
import * as api from "./api";
import type { HostChallenge, SshConnection, SshError, TerminalEvent } from "./api";
import { EarlyEvents, EventSequencer, outputBytes } from "./events";
import { binaryBytes, InputQueue, QUEUE_FULL } from "./input";
import { OutputFlow } from "./output-flow";
import { mirrorStyles, routeSpanStyleAttributes, withInertStyles } from "./style-mirror";
import { onLanguageChange, t } from "../../i18n";
import { isActive, type TabState } from "./texts";

/** The size every session starts at; the terminal is fitted to its pane once connected. */
export const START_COLS = 100;
export const START_ROWS = 30;

export const FONT_SIZES = { min: 9, max: 28, normal: 13 } as const;

const LIGHT: ITheme = {
  background: "#fbfbfc",
  foreground: "#1f2328",
  cursor: "#1f2328",
  cursorAccent: "#fbfbfc",
  selectionBackground: "rgba(47, 99, 209, 0.25)",
  black: "#24292f",
  red: "#cf222e",
  green: "#116329",
  yellow: "#7d4e00",
  blue: "#0969da",
  magenta: "#8250df",
  cyan: "#1b7c83",
  white: "#6e7781",
  brightBlack: "#57606a",
  brightRed: "#a40e26",
  brightGreen: "#1a7f37",
  brightYellow: "#633c01",
  brightBlue: "#218bff",
  brightMagenta: "#a475f9",
  brightCyan: "#3192aa",
  brightWhite: "#8c959f",
};

const DARK: ITheme = {
  background: "#15171a",
  foreground: "#d6d9de",
  cursor: "#d6d9de",
  cursorAccent: "#15171a",
  selectionBackground: "rgba(122, 162, 247, 0.3)",
  black: "#484f58",
  red: "#ff7b72",
  green: "#3fb950",
  yellow: "#d29922",
  blue: "#58a6ff",
  magenta: "#bc8cff",
  cyan: "#39c5cf",
  white: "#b1bac4",
  brightBlack: "#6e7681",
  brightRed: "#ffa198",
  brightGreen: "#56d364",
  brightYellow: "#e3b341",
  brightBlue: "#79c0ff",
  brightMagenta: "#d2a8ff",
  brightCyan: "#56d4dd",
  brightWhite: "#f0f6fc",
};

export function terminalTheme(scheme: string | undefined): ITheme {
  return scheme === "dark" ? DARK : LIGHT;
}

/** Opens a link of the terminal through the shell's opener: a click on a real link, within the user's gesture. */
export function openLink(uri: string): void {
  const a = document.createElement("a");
  a.href = uri;
  a.target = "_blank";
  a.rel = "noopener noreferrer";
  a.click();
}

export interface ConnectOptions {
  secret: string | null;
  save: boolean;
}

export interface SessionView {
  state: TabState;
  failure: SshError | null;
  /** A note about the start itself (the keychain fallback). */
  note: string | null;
}

let nextKey = 1;

export class TerminalSession {
  readonly key = `tab-${nextKey++}`;
  readonly host: HTMLDivElement;
  readonly term: Terminal;
  readonly search = new SearchAddon();
  private readonly fitter = new FitAddon();
  sessionId: string | null = null;
  view: SessionView = { state: "starting", failure: null, note: null };
  /** Output chunks the terminal has taken in, for the status line and tests. */
  stats = { chunks: 0, bytes: 0 };
  private events: ChannelArg | null = null;
  private output: { sessionId: string; flow: OutputFlow } | null = null;
  private sequencer: EventSequencer | null = null;
  private input: InputQueue | null = null;
  private sentSize = { cols: START_COLS, rows: START_ROWS };
  private resizing = false;
  private stopMirror: () => void;
  private stopLanguage: () => void;
  private listeners = new Set<() => void>();
  private disposed = false;
  private opened = false;

  constructor(
    public profile: SshConnection,
    private readonly callbacks: {
      challenge: (session: TerminalSession, challenge: HostChallenge) => void;
      settled: (session: TerminalSession) => void;
    },
    fontSize: number,
  ) {
    this.host = document.createElement("div");
    this.host.className = "ssh-xterm";
    this.stopMirror = mirrorStyles(this.host);
    routeSpanStyleAttributes();
    this.stopLanguage = onLanguageChange(() => this.labelInput());
    this.term = new Terminal({
      cols: START_COLS,
      rows: START_ROWS,
      fontFamily: getComputedStyle(document.documentElement).getPropertyValue("--font-mono").trim() || "monospace",
      fontSize,
      scrollback: 10000,
      // Colours the server chooses are shifted, where needed, to stay readable (4.5:1).
      minimumContrastRatio: 4.5,
      allowProposedApi: true,
      theme: terminalTheme(document.documentElement.dataset.scheme),
    });
    this.term.loadAddon(this.fitter);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new WebLinksAddon((_event, uri) => openLink(uri)));
    this.term.onData((data) => this.input?.pushText(data));
    this.term.onBinary((data) => this.input?.push(binaryBytes(data)));
  }

  /** Puts the terminal into its pane; the first time, xterm measures its font there. */
  attach(slot: HTMLElement): void {
    slot.appendChild(this.host);
    if (!this.opened) {
      this.opened = true;
      withInertStyles(() => this.term.open(this.host));
      this.labelInput();
    }
    this.fit();
  }

  // xterm's input field and its screen-reader notice, in the interface language.
  private labelInput(): void {
    Terminal.strings.promptLabel = t("终端输入");
    Terminal.strings.tooMuchOutput = t("输出过多，屏幕阅读器不再朗读");
    this.host.querySelector("textarea")?.setAttribute("aria-label", Terminal.strings.promptLabel);
  }

  get title(): string {
    return this.profile.name;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(view: Partial<SessionView>): void {
    this.view = { ...this.view, ...view };
    for (const fn of [...this.listeners]) fn();
  }

  /**
   * Starts the native session. With a typed secret to be saved, a keychain that cannot
   * take it makes a second start without saving, and the tab says so.
   */
  async start(options: ConnectOptions): Promise<void> {
    if (this.sessionId) this.term.write("\r\n\x1b[2m────\x1b[0m\r\n");
    this.set({ state: "starting", failure: null, note: null });
    try {
      await this.startOnce(options.secret, options.save);
    } catch (e) {
      const error = api.asSshError(e);
      const keychain = error.code === "credential_unavailable" || error.code === "credential_save_failed";
      if (!(options.secret !== null && options.save && keychain)) return this.fail(error);
      try {
        await this.startOnce(options.secret, false);
        this.set({ note: "系统钥匙串不可用，已使用本次密码连接；密码未保存" });
      } catch (e2) {
        this.fail(api.asSshError(e2));
      }
    }
  }

  private async startOnce(secret: string | null, save: boolean): Promise<void> {
    const early = new EarlyEvents();
    const sequencer = new EventSequencer((event) => this.handle(event));
    const { sessionId, events } = await api.connect(
      { connectionId: this.profile.id, temporarySecret: secret, saveCredential: save, cols: START_COLS, rows: START_ROWS },
      (event) => early.push(event),
    );
    if (this.disposed) {
      closeChannel(events);
      void api.disconnect(sessionId).catch(() => {});
      return;
    }
    this.sessionId = sessionId;
    this.events = events;
    this.sequencer = sequencer;
    this.sentSize = { cols: START_COLS, rows: START_ROWS };
    this.input = new InputQueue({
      send: (bytes) => api.write(sessionId, bytes),
      retryable: (e) => api.asSshError(e).context === QUEUE_FULL,
      failed: () => {},
    });
    if (this.view.state === "starting") this.set({ state: "connecting" });
    early.open(sessionId, (event) => sequencer.push(event));
  }

  private fail(error: SshError): void {
    this.set({ state: "failed", failure: error });
    this.callbacks.settled(this);
  }

  private handle(event: TerminalEvent): void {
    if (this.disposed) return;
    switch (event.kind) {
      case "state":
        if (event.state === "connected") {
          this.set({ state: "connected" });
          this.fit(true);
          this.term.focus();
        } else if (event.state === "closed" || event.state === "failed") {
          this.finish(event.state);
        } else {
          this.set({ state: event.state });
        }
        break;
      case "host_challenge":
        this.set({ state: "awaiting_host_confirmation" });
        this.callbacks.challenge(this, event.challenge);
        break;
      case "output": {
        let size = 0;
        const decode = () => {
          const bytes = outputBytes(event);
          size = bytes.length;
          return bytes;
        };
        this.outputFlow(event.session_id).push(event.sequence, decode, () => {
          this.stats.chunks++;
          this.stats.bytes += size;
        });
        break;
      }
      case "failure":
        this.set({ failure: { code: event.code, context: event.context, details: event.details ?? null } });
        break;
    }
  }

  // The acknowledgements of one native session.
  private outputFlow(sessionId: string): OutputFlow {
    if (this.output?.sessionId !== sessionId) {
      this.output?.flow.close();
      const flow = new OutputFlow({
        write: (bytes, parsed) => this.term.write(bytes, parsed),
        // A refusal here means the session ended meanwhile; its final state says so.
        ack: (sequence) => void api.ackOutput(sessionId, sequence).catch(() => {}),
      });
      this.output = { sessionId, flow };
    }
    return this.output.flow;
  }

  private finish(state: "closed" | "failed"): void {
    this.input?.close();
    this.input = null;
    if (this.events) closeChannel(this.events);
    this.events = null;
    this.output?.flow.close();
    this.output = null;
    this.sequencer?.dispose();
    this.sequencer = null;
    this.set({ state });
    this.callbacks.settled(this);
  }

  /** Shows "disconnecting" at once; a refused disconnect puts the previous state back. */
  async disconnect(): Promise<void> {
    const id = this.sessionId;
    if (!id || !isActive(this.view.state)) return;
    const before = this.view.state;
    this.set({ state: "disconnecting" });
    try {
      await api.disconnect(id);
    } catch (e) {
      if (this.view.state === "disconnecting") this.set({ state: before, failure: api.asSshError(e) });
    }
  }

  /** Fits the terminal to its pane and tells a connected session its new size. */
  fit(force = false): void {
    if (this.disposed || !this.opened || !this.host.isConnected || this.host.clientWidth === 0) return;
    const dims = this.fitter.proposeDimensions();
    if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return;
    const cols = Math.max(2, Math.min(500, dims.cols));
    const rows = Math.max(1, Math.min(200, dims.rows));
    if (cols !== this.term.cols || rows !== this.term.rows) this.term.resize(cols, rows);
    if (force || cols !== this.sentSize.cols || rows !== this.sentSize.rows) void this.sendSize();
  }

  // One resize call at a time; the last size wins.
  private async sendSize(): Promise<void> {
    if (this.resizing) return;
    this.resizing = true;
    try {
      for (;;) {
        const id = this.sessionId;
        if (!id || this.view.state !== "connected") return;
        const { cols, rows } = this.term;
        try {
          await api.resize(id, cols, rows);
          this.sentSize = { cols, rows };
          this.set({});
        } catch {
          return;
        }
        if (this.term.cols === this.sentSize.cols && this.term.rows === this.sentSize.rows) return;
      }
    } finally {
      this.resizing = false;
    }
  }

  setFontSize(size: number): void {
    this.term.options.fontSize = size;
    this.fit();
  }

  setScheme(scheme: string | undefined): void {
    this.term.options.theme = terminalTheme(scheme);
  }

  /** Text pasted from the clipboard: through xterm, so bracketed paste holds. */
  paste(text: string): void {
    if (this.view.state === "connected") this.term.paste(text);
  }

  /** The session id once known, the size last sent to it. */
  get size(): { cols: number; rows: number } {
    return { ...this.sentSize };
  }

  /** Ends the tab: disconnects a live session and frees the terminal. */
  dispose(): void {
    if (this.disposed) return;
    if (this.sessionId && isActive(this.view.state)) void api.disconnect(this.sessionId).catch(() => {});
    this.disposed = true;
    this.input?.close();
    if (this.events) closeChannel(this.events);
    this.output?.flow.close();
    this.sequencer?.dispose();
    this.stopMirror();
    this.stopLanguage();
    this.term.dispose();
    this.host.remove();
    this.listeners.clear();
  }
}
