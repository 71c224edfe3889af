// Entry of every window: bridge first (it tells whether this is the desktop shell),
// then language and appearance before anything renders, then the home window or a
// tool window.
import { isDesktop } from "./bridge";
import { initLanguage } from "./i18n";
import { initAppearance } from "./shell/appearance";
import { installDiagnostics } from "./shell/diagnostics";
import { render } from "preact";
import { App } from "./shell/App";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/components.css";
import "./styles/shell.css";

const root = document.documentElement;
if (isDesktop()) {
  root.classList.add("desktop");
  // No page menu in the application, and a dropped file must never navigate the window away.
  document.addEventListener("contextmenu", (e) => {
    const target = e.target as HTMLElement | null;
    if (!target?.closest("input, textarea, [contenteditable]")) e.preventDefault();
  });
  document.addEventListener("dragover", (e) => e.preventDefault());
  document.addEventListener("drop", (e) => e.preventDefault());
}
// Recent front-end errors, kept (redacted) for an optional feedback attachment.
installDiagnostics();
initLanguage();
initAppearance();

render(<App />, document.getElementById("app")!);
