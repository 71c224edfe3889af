import { useRef } from "preact/hooks";

export interface SplitterProps {
  /** The accessible name, e.g. "调整文件面板宽度". */
  label: string;
  /** "vertical": a bar between panes side by side; "horizontal": between panes one above the other. */
  orientation: "vertical" | "horizontal";
  /** The size of the pane the value measures: before (left, above) or after (right, below) the bar. */
  measures: "before" | "after";
  value: number;
  min: number;
  max: number;
  /** Pixels per arrow key press; Shift moves four times as far. */
  step?: number;
  /** Each new size while dragging or at a key press. */
  onChange: (value: number) => void;
  /** The size the user settled on (pointer released, key pressed): the moment to store it. */
  onCommit?: (value: number) => void;
  /** A double click puts the default back. */
  onReset?: () => void;
  /** The id of the pane whose size the bar sets. */
  controls?: string;
  class?: string;
}

/**
 * A bar between two panes that the pointer drags and the keyboard moves: a focusable
 * `separator` with its value, arrows by a step (Shift: four), Home and End to the limits.
 */
export function Splitter({ label, orientation, measures, value, min, max, step = 16, onChange, onCommit, onReset, controls, class: cls }: SplitterProps) {
  const dragging = useRef<{ from: number; start: number; last: number } | null>(null);
  const vertical = orientation === "vertical";
  // A move towards the right or down grows the pane before the bar and shrinks the one after.
  const sign = measures === "before" ? 1 : -1;
  const clamp = (v: number) => Math.round(Math.max(min, Math.min(max, v)));

  const onKeyDown = (e: KeyboardEvent) => {
    const back = vertical ? "ArrowLeft" : "ArrowUp";
    const forward = vertical ? "ArrowRight" : "ArrowDown";
    let next: number;
    if (e.key === back || e.key === forward) next = value + (e.key === forward ? 1 : -1) * sign * step * (e.shiftKey ? 4 : 1);
    else if (e.key === "Home") next = min;
    else if (e.key === "End") next = max;
    else return;
    e.preventDefault();
    e.stopPropagation();
    next = clamp(next);
    onChange(next);
    onCommit?.(next);
  };

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const el = e.currentTarget as HTMLElement;
    el.setPointerCapture(e.pointerId);
    dragging.current = { from: vertical ? e.clientX : e.clientY, start: value, last: value };
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = dragging.current;
    if (!d) return;
    d.last = clamp(d.start + sign * ((vertical ? e.clientX : e.clientY) - d.from));
    onChange(d.last);
  };
  const end = () => {
    const d = dragging.current;
    dragging.current = null;
    if (d && d.last !== d.start) onCommit?.(d.last);
  };

  return (
    <div
      role="separator"
      tabIndex={0}
      aria-label={label}
      aria-orientation={orientation}
      aria-valuenow={Math.round(value)}
      aria-valuemin={Math.round(min)}
      aria-valuemax={Math.round(max)}
      aria-controls={controls}
      class={`splitter splitter-${orientation}${cls ? ` ${cls}` : ""}`}
      onKeyDown={onKeyDown}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
      onDblClick={onReset}
    />
  );
}
