// The pieces every tool of the toolkit is built from: labelled fields, outputs with a
// copy button, and the error line that says where the input fails.
import type { ComponentChildren, Ref } from "preact";
import { useId } from "preact/hooks";
import { Check, Copy } from "lucide-preact";
import { useState } from "preact/hooks";
import { copyText, ExplainedMessage, IconButton, Notice, SegmentedControl, toast } from "../../components";
import { fileCallSummary } from "../../components/engine-errors";
import { t } from "../../i18n";

export function CopyButton({ text, label, disabled }: { text: string; label?: string; disabled?: boolean }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    if (await copyText(text)) {
      setDone(true);
      setTimeout(() => setDone(false), 1200);
    } else toast(() => t("无法写入剪贴板"), "danger");
  };
  return (
    <IconButton
      size="sm"
      label={label ?? t("复制")}
      icon={done ? <Check size={14} /> : <Copy size={14} />}
      disabled={disabled || text === ""}
      onClick={() => void copy()}
    />
  );
}

/** A labelled block: the label (and what sits beside it) over the control. */
export function Field({ label, htmlFor, aside, children }: { label: string; htmlFor?: string; aside?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="dev-field">
      <div class="dev-field-head">
        {htmlFor ? (
          <label class="dev-label" for={htmlFor}>
            {label}
          </label>
        ) : (
          <span class="dev-label">{label}</span>
        )}
        {aside && <div class="dev-field-aside">{aside}</div>}
      </div>
      {children}
    </div>
  );
}

export interface TextBoxProps {
  label: string;
  value: string;
  onInput?: (value: string) => void;
  rows?: number;
  placeholder?: string;
  invalid?: boolean;
  readOnly?: boolean;
  aside?: ComponentChildren;
  /** A secret: not spell-checked, not filled in, shown as dots when `single`. */
  secret?: boolean;
  single?: boolean;
  mono?: boolean;
  inputRef?: Ref<HTMLTextAreaElement | HTMLInputElement>;
}

/** A text input (one line with `single`) with its label above it. */
export function TextBox({ label, value, onInput, rows = 5, placeholder, invalid, readOnly, aside, secret, single, mono = true, inputRef }: TextBoxProps) {
  const id = useId();
  const common = {
    id,
    class: `dev-input${single ? "" : " dev-textarea"}${mono ? " mono" : ""}`,
    value,
    placeholder,
    readOnly,
    spellcheck: false,
    autocomplete: "off",
    "aria-invalid": invalid || undefined,
    onInput: (e: Event) => onInput?.((e.target as HTMLInputElement).value),
  };
  return (
    <Field label={label} htmlFor={id} aside={aside}>
      {single ? (
        secret ? (
          <input {...common} type="password" ref={inputRef as Ref<HTMLInputElement>} />
        ) : (
          <input {...common} type="text" ref={inputRef as Ref<HTMLInputElement>} />
        )
      ) : (
        <textarea {...common} rows={rows} ref={inputRef as Ref<HTMLTextAreaElement>} />
      )}
    </Field>
  );
}

/** An output text with its copy button; long text scrolls inside its own box. */
export function Output({
  label,
  value,
  copyValue,
  rows = 5,
  placeholder,
  aside,
}: {
  label: string;
  value: string;
  /** What the copy button copies, when the box shows only part of it. */
  copyValue?: string;
  rows?: number;
  placeholder?: string;
  aside?: ComponentChildren;
}) {
  const id = useId();
  return (
    <Field
      label={label}
      htmlFor={id}
      aside={
        <>
          {aside}
          <CopyButton text={copyValue ?? value} label={t("复制{0}", label)} />
        </>
      }
    >
      <textarea id={id} class="dev-input dev-textarea dev-output mono" rows={rows} value={value} readOnly spellcheck={false} placeholder={placeholder} />
    </Field>
  );
}

/** One labelled value on a line, with a copy button. */
export function ValueRow({ label, value, note, tone }: { label: string; value: string; note?: ComponentChildren; tone?: "success" | "danger" | "warning" }) {
  return (
    <div class={`dev-row${tone ? ` dev-row-${tone}` : ""}`}>
      <span class="dev-row-label">{label}</span>
      <span class="dev-row-value mono selectable">{value}</span>
      {note && <span class="dev-row-note">{note}</span>}
      <CopyButton text={value} label={t("复制{0}", label)} />
    </div>
  );
}

/** The failure of an input, with a way to put the cursor where it happened. */
export function InputProblem({ message, onLocate }: { message: string; onLocate?: () => void }) {
  return (
    <Notice
      tone="danger"
      class="dev-problem"
      action={
        onLocate && (
          <button type="button" class="link-button" onClick={onLocate}>
            {t("定位")}
          </button>
        )
      }
    >
      {message}
    </Notice>
  );
}

/** Selects the character at `position` in a text box (and scrolls to it). */
export function selectAt(box: HTMLTextAreaElement | HTMLInputElement | null, position: number, length = 1): void {
  if (!box) return;
  box.focus();
  const at = Math.max(0, Math.min(position, box.value.length));
  box.setSelectionRange(at, Math.min(box.value.length, at + length));
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return t("{0} 字节", bytes);
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(v < 10 ? 2 : 1)} ${units[i]}`;
}

/** The row of a tool's options, above its input. */
export function Options({ children, label }: { children: ComponentChildren; label: string }) {
  return (
    <div class="dev-options" role="group" aria-label={label}>
      {children}
    </div>
  );
}

/** A native select with a visible label. */
export function Select<V extends string>({ label, value, options, onChange }: { label: string; value: V; options: readonly { value: V; label: string }[]; onChange: (v: V) => void }) {
  const id = useId();
  return (
    <span class="dev-select-wrap">
      <label class="dev-inline-label" for={id}>
        {label}
      </label>
      <select id={id} class="dev-select" value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value as V)}>
        {options.map((o) => (
          <option value={o.value}>{o.label}</option>
        ))}
      </select>
    </span>
  );
}

/** A checkbox with its text. */
export function Checkbox({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="dev-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

/** A file call's failure from the shell: what it means in the interface language, its own words one click away. */
export function FileCallError({ text }: { text: string }) {
  return <ExplainedMessage summary={t(fileCallSummary(text))} raw={text} />;
}

/** The spelling of Base64 output: the alphabet, and whether "=" pads it. */
export function Base64Style({ urlSafe, onUrlSafe, pad, onPad }: { urlSafe: boolean; onUrlSafe: (v: boolean) => void; pad: boolean; onPad: (v: boolean) => void }) {
  return (
    <>
      <SegmentedControl
        label={t("字母表")}
        value={urlSafe ? "url" : "std"}
        onChange={(v) => onUrlSafe(v === "url")}
        options={[
          { value: "std", label: t("标准") },
          { value: "url", label: t("URL 安全") },
        ]}
      />
      <Checkbox label={t("补齐“=”")} checked={pad} onChange={onPad} />
    </>
  );
}
