// Entry of every window: bridge first (it tells whether this is the desktop shell),
// then the appearance, painted before anything renders and told to the window at once,
// then language and the home window or a tool window. The entry holds only the first
// steps: the component tree with its translations and icons is a chunk of its own,
// fetched and compiled while the shell already answers the page's first calls.
import { isDesktop } from "./bridge";
import { initAppearance } from "./shell/appearance";
import { installDiagnostics } from "./shell/diagnostics";
import { isToolPageId, loadToolPage } from "./tools/registry";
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
// Recent front-end errors, kept (redacted) for an optional feedback attachment; a chunk
// that fails to load is one of them.
installDiagnostics();
initAppearance();

// A tool window fetches and compiles its page's chunk beside the shell's, instead of after
// the shell has drawn its frame; the frame takes the same load (a failure shows there).
const toolId = new URLSearchParams(location.search).get("tool");
if (toolId !== null && isToolPageId(toolId)) loadToolPage(toolId).catch(() => {});

void import("./shell/mount").then(({ mount }) => mount(document.getElementById("app")!));
