import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";
import { X } from "lucide-preact";
import { t } from "../i18n";
import { IconButton } from "./Button";

export interface DialogProps {
  open: boolean;
  title: string;
  onClose: () => void;
  children?: ComponentChildren;
  /** Buttons at the bottom, right-aligned. */
  footer?: ComponentChildren;
  /** When given, the body and footer form one form: Enter submits, a submit button calls this. */
  onSubmit?: () => void;
  /** A line under the title, also the dialog's description. */
  description?: string;
  size?: "sm" | "md" | "lg";
  /** Whether Escape and the close button may close it (false while a request runs, say). */
  dismissible?: boolean;
  class?: string;
}

/**
 * A modal dialog: role "dialog" named by its title, focus moves in on open and back to
 * where it was on close, Escape closes, Enter submits when it holds a form.
 */
export function Dialog({ open, title, onClose, children, footer, onSubmit, description, size = "md", dismissible = true, class: cls }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const returnTo = useRef<Element | null>(null);
  const titleId = useId();
  const descId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const dismissibleRef = useRef(dismissible);
  dismissibleRef.current = dismissible;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      returnTo.current = document.activeElement;
      dialog.showModal();
      const first = dialog.querySelector<HTMLElement>("[autofocus], input:not([disabled]), select, textarea, button.btn-primary:not([disabled])");
      (first ?? dialog.querySelector<HTMLElement>(".dialog-body button, .dialog-footer button") ?? dialog).focus();
    } else if (!open && dialog.open) {
      dialog.close();
    }
  }, [open]);

  // Give focus back when the dialog goes away, whether closed or unmounted.
  useEffect(() => {
    if (open) return;
    const target = returnTo.current as HTMLElement | null;
    returnTo.current = null;
    if (target && typeof target.focus === "function" && document.contains(target)) target.focus();
  }, [open]);
  useEffect(
    () => () => {
      const target = returnTo.current as HTMLElement | null;
      if (target && typeof target.focus === "function" && document.contains(target)) target.focus();
    },
    [],
  );

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    // Escape: the browser's "cancel" event; the owner decides whether the dialog closes.
    const cancel = (e: Event) => {
      e.preventDefault();
      if (dismissibleRef.current) onCloseRef.current();
    };
    dialog.addEventListener("cancel", cancel);
    return () => dialog.removeEventListener("cancel", cancel);
  }, []);

  const body = (
    <>
      <div class="dialog-body">{children}</div>
      {footer && <div class="dialog-footer">{footer}</div>}
    </>
  );

  return (
    <dialog
      ref={ref}
      class={`dialog dialog-${size}${cls ? " " + cls : ""}`}
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      aria-describedby={description ? descId : undefined}
    >
      {open && (
        <>
          <header class="dialog-header">
            <div class="dialog-titles">
              <h2 id={titleId} class="dialog-title">
                {title}
              </h2>
              {description && (
                <p id={descId} class="dialog-description">
                  {description}
                </p>
              )}
            </div>
            <IconButton label={t("关闭")} icon={<X size={16} />} size="sm" disabled={!dismissible} onClick={() => onClose()} />
          </header>
          {onSubmit ? (
            <form
              class="dialog-form"
              onSubmit={(e) => {
                e.preventDefault();
                onSubmit();
              }}
            >
              {body}
            </form>
          ) : (
            body
          )}
        </>
      )}
    </dialog>
  );
}
