// The ten appearances as a grid of small window previews; a radio group, so arrow keys
// move the choice. Choosing applies it to every window at once.
import { useRef } from "preact/hooks";
import { Check } from "lucide-preact";
import { t, useLanguage } from "../../i18n";
import { APPEARANCES, setAppearance, useAppearance } from "../appearance";
import "./dialogs.css";

export interface AppearancePickerProps {
  /** Puts the focus on the chosen appearance when a dialog opens around the picker. */
  autoFocus?: boolean;
}

export function AppearancePicker({ autoFocus }: AppearancePickerProps) {
  useLanguage();
  const current = useAppearance();
  const group = useRef<HTMLDivElement>(null);

  const move = (e: KeyboardEvent) => {
    const index = APPEARANCES.findIndex((a) => a.id === current);
    const columns = Math.max(1, getComputedStyle(group.current!).gridTemplateColumns.split(" ").length);
    let next = index;
    if (e.key === "ArrowRight") next = index + 1;
    else if (e.key === "ArrowLeft") next = index - 1;
    else if (e.key === "ArrowDown") next = index + columns;
    else if (e.key === "ArrowUp") next = index - columns;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = APPEARANCES.length - 1;
    else return;
    e.preventDefault();
    next = (next + APPEARANCES.length) % APPEARANCES.length;
    setAppearance(APPEARANCES[next]!.id);
    group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[next]?.focus();
  };

  return (
    <div class="appearance-grid" role="radiogroup" aria-label={t("外观")} ref={group} onKeyDown={move}>
      {APPEARANCES.map((a) => {
        const checked = a.id === current;
        return (
          <button
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={checked ? 0 : -1}
            autoFocus={autoFocus && checked}
            class={`appearance-option${checked ? " is-checked" : ""}`}
            onClick={() => setAppearance(a.id)}
          >
            <span class="appearance-swatch" data-appearance={a.id} aria-hidden="true">
              <span class="swatch-sidebar">
                <span class="swatch-dot" />
                <span class="swatch-line" />
                <span class="swatch-line short" />
              </span>
              <span class="swatch-main">
                <span class="swatch-bar" />
                <span class="swatch-card" />
                <span class="swatch-card" />
              </span>
              {checked && (
                <span class="swatch-check">
                  <Check size={12} strokeWidth={3} />
                </span>
              )}
            </span>
            <span class="appearance-name">{t(a.name)}</span>
          </button>
        );
      })}
    </div>
  );
}
