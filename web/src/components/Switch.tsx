export interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  /** The visible label, which is also the accessible name. */
  label: string;
  /** A line under the label. */
  hint?: string;
  disabled?: boolean;
}

/** An on/off switch (role "switch"). */
export function Switch({ checked, onChange, label, hint, disabled }: SwitchProps) {
  return (
    <label class={`switch-row${disabled ? " is-disabled" : ""}`}>
      <span class="switch-text">
        <span class="switch-label">{label}</span>
        {hint && <span class="switch-hint">{hint}</span>}
      </span>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled}
        class={`switch${checked ? " is-on" : ""}`}
        onClick={() => onChange(!checked)}
      >
        <span class="switch-thumb" aria-hidden="true" />
      </button>
    </label>
  );
}
