import { Fragment } from "preact";
import { createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  /** The key that does the same without the menu, shown beside the label (e.g. "F2"). */
  shortcut?: string;
  danger?: boolean;
  disabled?: boolean;
  /** A line above the item, to set a group apart. */
  separated?: boolean;
}

export interface MenuProps {
  /** The accessible name of the menu. */
  label: string;
  /** Where it opens, in viewport pixels: the pointer, or the corner of the row or button it belongs to. */
  at: { x: number; y: number };
  items: MenuItem[];
  onClose: () => void;
}

/**
 * A menu of actions at a point (a context menu, or the list under a "more" button). It
 * takes the keyboard while open: arrows, Home and End move, Enter picks, Escape and Tab
 * close, and the focus goes back where it was, before a picked action runs. A press
 * elsewhere, a scroll or a resize closes it too. It lives in the document's body, so no
 * pane clips it, and moves itself inside the window.
 */
export function Menu({ label, at, items, onClose }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    el.style.left = `${Math.max(4, Math.min(at.x, window.innerWidth - width - 4))}px`;
    el.style.top = `${Math.max(4, at.y + height > window.innerHeight - 4 ? at.y - height : at.y)}px`;
  }, [at.x, at.y]);

  useEffect(() => {
    returnTo.current = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>('[role="menuitem"]:not([disabled])')?.focus();
    const inside = (e: Event) => !!ref.current && e.target instanceof Node && ref.current.contains(e.target);
    const away = (e: Event) => {
      if (!inside(e)) closeRef.current();
    };
    const gone = () => closeRef.current();
    document.addEventListener("pointerdown", away, true);
    document.addEventListener("scroll", away, true);
    window.addEventListener("resize", gone);
    window.addEventListener("blur", gone);
    return () => {
      document.removeEventListener("pointerdown", away, true);
      document.removeEventListener("scroll", away, true);
      window.removeEventListener("resize", gone);
      window.removeEventListener("blur", gone);
    };
  }, []);

  const closeAndReturn = () => {
    const target = returnTo.current;
    closeRef.current();
    if (target && document.contains(target)) target.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const list = [...(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])') ?? [])];
    const i = list.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown") list[(i + 1) % list.length]?.focus();
    else if (e.key === "ArrowUp") list[(i - 1 + list.length) % list.length]?.focus();
    else if (e.key === "Home") list[0]?.focus();
    else if (e.key === "End") list.at(-1)?.focus();
    else if (e.key === "Escape" || e.key === "Tab") closeAndReturn();
    else if (e.key === "Enter" || e.key === " ") (document.activeElement as HTMLElement | null)?.click();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return createPortal(
    <div class="menu" role="menu" aria-label={label} ref={ref} onKeyDown={onKeyDown} onContextMenu={(e) => e.preventDefault()}>
      {items.map((item, i) => (
        <Fragment key={i}>
          {item.separated && i > 0 && <div role="separator" class="menu-separator" />}
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            class={`menu-item${item.danger ? " is-danger" : ""}`}
            disabled={item.disabled}
            aria-keyshortcuts={item.shortcut}
            onClick={() => {
              closeAndReturn();
              item.onSelect();
            }}
          >
            <span class="menu-label">{item.label}</span>
            {item.shortcut && (
              <span class="menu-shortcut" aria-hidden="true">
                {item.shortcut}
              </span>
            )}
          </button>
        </Fragment>
      ))}
    </div>,
    document.body,
  );
}
