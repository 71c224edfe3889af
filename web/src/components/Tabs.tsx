import type { ComponentChildren } from "preact";
import { useId, useRef } from "preact/hooks";

export interface TabItem<K extends string> {
  key: K;
  label: string;
  icon?: ComponentChildren;
}

export interface TabsProps<K extends string> {
  items: readonly TabItem<K>[];
  value: K;
  onChange: (key: K) => void;
  /** The accessible name of the tab list. */
  label: string;
  /** The panel of the selected tab. */
  children?: ComponentChildren;
  class?: string;
}

/** A tab list with one panel; arrow keys, Home and End move between tabs. */
export function Tabs<K extends string>({ items, value, onChange, label, children, class: cls }: TabsProps<K>) {
  const base = useId();
  const list = useRef<HTMLDivElement>(null);
  const move = (e: KeyboardEvent) => {
    const index = items.findIndex((i) => i.key === value);
    let next = index;
    if (e.key === "ArrowRight") next = (index + 1) % items.length;
    else if (e.key === "ArrowLeft") next = (index - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    else return;
    e.preventDefault();
    onChange(items[next]!.key);
    list.current?.querySelectorAll<HTMLElement>('[role="tab"]')[next]?.focus();
  };
  return (
    <div class={`tabs${cls ? " " + cls : ""}`}>
      <div class="tab-list" role="tablist" aria-label={label} ref={list} onKeyDown={move}>
        {items.map((item) => {
          const selected = item.key === value;
          return (
            <button
              type="button"
              role="tab"
              id={`${base}-tab-${item.key}`}
              aria-selected={selected}
              aria-controls={`${base}-panel`}
              tabIndex={selected ? 0 : -1}
              class={`tab${selected ? " tab-selected" : ""}`}
              onClick={() => onChange(item.key)}
            >
              {item.icon && <span aria-hidden="true">{item.icon}</span>}
              {item.label}
            </button>
          );
        })}
      </div>
      <div class="tab-panel" role="tabpanel" id={`${base}-panel`} aria-labelledby={`${base}-tab-${value}`}>
        {children}
      </div>
    </div>
  );
}
