// Pieces every tool page's frame shares: the toolbar's title, and the state a page
// shows while its files are read or after reading them failed.
import { closeWindow, isDesktop } from "../bridge";
import { Button, Notice, Spinner } from "../components";
import { t } from "../i18n";
import { ToolIcon } from "../shell/tool-icons";
import type { Tool } from "../shell/tools";
import "./frame.css";

/**
 * Sent on `window`, cancelable, before the close button closes a tool window: a page
 * whose work would be lost cancels it, asks, and closes with `closeToolWindow` itself.
 */
export const BEFORE_CLOSE = "kavo:before-close";

/** Closes the tool window (in the browser preview: back to the home page). */
export function closeToolWindow(): void {
  if (isDesktop()) void closeWindow().catch(() => {});
  else location.href = "/";
}

/** The tool's icon in its accent colour and its name, at the toolbar's left end. */
export function ToolTitle({ tool }: { tool: Tool }) {
  return (
    <div class="tool-toolbar-title">
      <span class="tool-toolbar-icon" style={{ "--tool-accent": tool.accent } as Record<string, string>}>
        <ToolIcon id={tool.id} size={18} />
      </span>
      <h1>{t(tool.name)}</h1>
    </div>
  );
}

/**
 * The page body while the tool's files are read (`failure` null) or after reading them
 * failed: the failure text with a retry button.
 */
export function ToolLoading({ reading, failure, onRetry }: { reading: string; failure: string | null; onRetry: () => void }) {
  return (
    <main class="tool-loading">
      {failure === null ? (
        <span role="status">
          <Spinner size={18} /> {reading}
        </span>
      ) : (
        <Notice tone="danger" action={<Button onClick={onRetry}>{t("重试")}</Button>}>
          {failure}
        </Notice>
      )}
    </main>
  );
}
