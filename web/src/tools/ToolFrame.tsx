// Pieces every tool page's frame shares: the toolbar's title, and the state a page
// shows while its files are read or after reading them failed.
import { BEFORE_CLOSE, closeWindow, isDesktop, requestClose } from "../bridge";
import { Button, Notice, Spinner } from "../components";
import { t } from "../i18n";
import { ToolIcon } from "../shell/tool-icons";
import type { Tool } from "../shell/tools";
import "./frame.css";

export { BEFORE_CLOSE };

/** The close button: the page may hold the window first (see BEFORE_CLOSE). */
export function askToCloseToolWindow(): void {
  if (isDesktop()) requestClose();
  else if (window.dispatchEvent(new Event(BEFORE_CLOSE, { cancelable: true }))) location.href = "/";
}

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
