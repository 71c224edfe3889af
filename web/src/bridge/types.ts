// Messages from the native side, as the shell and the test transport deliver them.
export type IncomingMessage =
  | { kind: "reply"; id: number | string; ok: boolean; value?: unknown; error?: unknown }
  | { kind: "event"; event: string; payload: unknown }
  | { kind: "channel"; channel: string; message: unknown };

/** A per-call channel argument: pass it as a command argument. */
export interface ChannelArg {
  $channel: string;
}

/**
 * The test transport that a page-test harness installs before the page's scripts run.
 * `invoke` answers with the command's value or rejects with its error value; the page
 * sets `onmessage` to receive channel messages and global events.
 */
export interface TestTransport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  onmessage?: ((message: IncomingMessage) => void) | null;
}

/** "shell": inside the desktop shell; "test": driven by a test transport; "preview": a plain browser. */
export type Mode = "shell" | "test" | "preview";

declare global {
  interface Window {
    kavoTestTransport?: TestTransport;
    kavo?: Readonly<{
      desktop: boolean;
      mode: Mode;
      invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
      listen: (event: string, fn: (payload: unknown) => void) => () => void;
      channel: (fn: (message: unknown) => void) => ChannelArg;
      setTitle: (title: string) => Promise<unknown>;
      closeWindow: () => Promise<unknown>;
    }>;
  }
}
