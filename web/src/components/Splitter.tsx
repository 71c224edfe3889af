// A splitter between two panes: a focusable separator that tells its value, dragged with
// the pointer or moved with the arrow keys (Page Up/Down in big steps, Home/End to the
// ends; a double-click returns to the initial size). The owner holds the size in pixels and decides where it is kept.
import { useLayoutEffect, useRef, useState } from "preact/hooks";

export interface SplitterProps {
  /** "horizontal": a line between a pane above and one below; "vertical": side by side. */
  orientation: "horizontal" | "vertical";
  /** The size of the pane the splitter sizes, in pixels. */
  value: number;
  min: number;
  /** The largest size now; read when a drag or key press starts (the room changes). */
  max: () => number;
  /**
   * A new size; `done` is false while a drag goes on and true when the change is final
   * (the pointer released, a key pressed, a double-click reset), the moment to keep it.
   */
  onChange: (value: number, done: boolean) => void;
  /** The size a double-click on the splitter returns to. */
  initial?: number;
  label: string;
  /** The sized pane grows when the pointer moves left or up instead of right or down. */
  reverse?: boolean;
  step?: number;
  class?: string;
}

export const clampSize = (value: number, min: number, max: number) => Math.round(Math.max(min, Math.min(Math.max(min, max), value)));

export function Splitter({ orientation, value, min, max, onChange, initial, label, reverse = false, step = 24, class: cls }: SplitterProps) {
  const vertical = orientation === "vertical";
  // The largest size as the splitter tells it: read after each drawing and whenever the
  // room around the panes changes.
  const self = useRef<HTMLDivElement>(null);
  const [largest, setLargest] = useState(min);
  const maxRef = useRef(max);
  maxRef.current = max;
  const measure = () => setLargest(Math.max(min, Math.round(maxRef.current())));
  useLayoutEffect(measure);
  useLayoutEffect(() => {
    const room = self.current?.parentElement;
    if (!room) return;
    const ro = new ResizeObserver(measure);
    ro.observe(room);
    return () => ro.disconnect();
  }, []);
  const sign = reverse ? -1 : 1;
  const grow = vertical ? ["ArrowRight", "ArrowLeft"] : ["ArrowDown", "ArrowUp"];
  const onKey = (e: KeyboardEvent) => {
    const top = max();
    // A size kept from a larger window counts as the most there is room for now.
    const now = clampSize(value, min, top);
    let next: number;
    if (e.key === grow[0]) next = now + sign * step;
    else if (e.key === grow[1]) next = now - sign * step;
    else if (e.key === "PageDown") next = now + sign * step * 4;
    else if (e.key === "PageUp") next = now - sign * step * 4;
    else if (e.key === "Home") next = min;
    else if (e.key === "End") next = top;
    else return;
    e.preventDefault();
    onChange(clampSize(next, min, top), true);
  };
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture?.(e.pointerId);
    const start = vertical ? e.clientX : e.clientY;
    const top = max();
    const from = clampSize(value, min, top);
    let last = from;
    const at = (m: PointerEvent) => clampSize(from + sign * ((vertical ? m.clientX : m.clientY) - start), min, top);
    const move = (m: PointerEvent) => {
      last = at(m);
      onChange(last, false);
    };
    const up = (m: PointerEvent) => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      target.removeEventListener("pointercancel", up);
      onChange(m.type === "pointercancel" ? last : at(m), true);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
    target.addEventListener("pointercancel", up);
  };
  return (
    <div
      ref={self}
      class={`splitter splitter-${orientation}${cls ? ` ${cls}` : ""}`}
      role="separator"
      aria-orientation={orientation}
      aria-label={label}
      aria-valuemin={min}
      aria-valuemax={largest}
      aria-valuenow={Math.min(largest, Math.round(value))}
      tabIndex={0}
      onKeyDown={onKey}
      onPointerDown={onPointerDown}
      onDblClick={() => initial !== undefined && onChange(clampSize(initial, min, max()), true)}
    />
  );
}
