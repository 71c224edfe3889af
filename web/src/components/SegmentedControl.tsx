import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";

export interface Segment<V extends string> {
  value: V;
  label: string;
  icon?: ComponentChildren;
}

export interface SegmentedControlProps<V extends string> {
  options: readonly Segment<V>[];
  value: V;
  onChange: (value: V) => void;
  /** The accessible name of the group. */
  label: string;
  disabled?: boolean;
  class?: string;
}

/** A single choice among a few options: a radio group drawn as joined buttons; arrow keys move the choice. */
export function SegmentedControl<V extends string>({ options, value, onChange, label, disabled, class: cls }: SegmentedControlProps<V>) {
  const group = useRef<HTMLDivElement>(null);
  const move = (e: KeyboardEvent) => {
    const index = options.findIndex((o) => o.value === value);
    let next = index;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = (index + 1) % options.length;
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = (index - 1 + options.length) % options.length;
    else return;
    e.preventDefault();
    onChange(options[next]!.value);
    group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[next]?.focus();
  };
  return (
    <div class={`segmented${cls ? " " + cls : ""}`} role="radiogroup" aria-label={label} ref={group} onKeyDown={move}>
      {options.map((o) => {
        const checked = o.value === value;
        return (
          <button
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={checked ? 0 : -1}
            disabled={disabled}
            class={`segment${checked ? " is-checked" : ""}`}
            // An icon's segment may show the icon alone in a narrow bar: the name stays a tooltip.
            title={o.icon && typeof o.label === "string" ? o.label : undefined}
            onClick={() => onChange(o.value)}
          >
            {o.icon && <span aria-hidden="true">{o.icon}</span>}
            <span class="segment-label">{o.label}</span>
          </button>
        );
      })}
    </div>
  );
}
