// A labelled form field of the dialogs: the label names the control, and the error or
// hint under it is the control's description.
import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";

export interface FieldProps {
  label: string;
  /** Shown after the label, for example "(optional)" or a character count. */
  aside?: ComponentChildren;
  error?: string | undefined;
  hint?: string | undefined;
  hintTone?: "muted" | "success" | "warning";
  children: (id: string, describedBy: string | undefined) => ComponentChildren;
}

export function Field({ label, aside, error, hint, hintTone = "muted", children }: FieldProps) {
  const id = useId();
  const noteId = `${id}-note`;
  const note = error ?? hint;
  return (
    <div class={`field${error ? " has-error" : ""}`}>
      <div class="field-head">
        <label class="field-label" for={id}>
          {label}
        </label>
        {aside !== undefined && <span class="field-aside">{aside}</span>}
      </div>
      {children(id, note ? noteId : undefined)}
      {note && (
        <p id={noteId} class={`field-note field-note-${error ? "error" : hintTone}`} role={error ? "alert" : undefined}>
          {note}
        </p>
      )}
    </div>
  );
}
