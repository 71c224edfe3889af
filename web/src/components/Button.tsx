import type { ButtonHTMLAttributes, ComponentChildren } from "preact";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "icon"> {
  variant?: ButtonVariant;
  size?: "sm" | "md";
  /** An icon before the text (decorative; the text names the button). */
  icon?: ComponentChildren;
  /** Shows a spinner in place of the icon and disables the button. */
  loading?: boolean;
}

export function Button({ variant = "secondary", size = "md", icon, loading, children, class: cls, disabled, type, ...rest }: ButtonProps) {
  const classes = ["btn", `btn-${variant}`, size === "sm" ? "btn-sm" : "", cls ?? ""].filter(Boolean).join(" ");
  return (
    <button {...rest} type={type ?? "button"} class={classes} disabled={disabled || loading} aria-busy={loading || undefined}>
      {loading ? <Spinner size={14} /> : icon ? <span class="btn-icon" aria-hidden="true">{icon}</span> : null}
      {children !== undefined && <span class="btn-label">{children}</span>}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "label" | "icon"> {
  /** The accessible name, also shown as the tooltip unless `title` is given. */
  label: string;
  icon: ComponentChildren;
  variant?: "ghost" | "secondary";
  size?: "sm" | "md";
}

export function IconButton({ label, icon, variant = "ghost", size = "md", class: cls, title, type, ...rest }: IconButtonProps) {
  const classes = ["icon-btn", `btn-${variant}`, size === "sm" ? "icon-btn-sm" : "", cls ?? ""].filter(Boolean).join(" ");
  return (
    <button {...rest} type={type ?? "button"} class={classes} aria-label={label} title={title ?? label}>
      <span aria-hidden="true">{icon}</span>
    </button>
  );
}
