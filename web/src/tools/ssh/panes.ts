// Moving the keyboard between the page's parts (F6, Shift+F6). Each part is an element
// marked `data-pane`; a part that is hidden (another tab's, or one the user closed) is
// skipped. The part is entered at its first control, so Tab walks on through it.
const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function shown(el: HTMLElement): boolean {
  return !el.closest("[hidden]") && el.getClientRects().length > 0;
}

/** Focuses the part `step` places after (or before) the one holding the focus; false when there is none. */
export function focusPane(root: ParentNode, step: 1 | -1, active: Element | null = document.activeElement): boolean {
  const panes = [...root.querySelectorAll<HTMLElement>("[data-pane]")].filter(shown);
  if (panes.length === 0) return false;
  const at = panes.findIndex((p) => !!active && p.contains(active));
  const start = at < 0 ? (step > 0 ? -1 : panes.length) : at;
  for (let i = 1; i <= panes.length; i++) {
    const pane = panes[(((start + step * i) % panes.length) + panes.length) % panes.length]!;
    const target = [...pane.querySelectorAll<HTMLElement>(FOCUSABLE)].find(shown);
    if (!target) continue;
    target.focus();
    return true;
  }
  return false;
}
