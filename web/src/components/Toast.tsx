// Short-lived messages in a corner of the window: toast(text) from anywhere, <Toaster/> once per window.
import { useLanguage } from "../i18n";
import { createStore, useStore } from "../shell/store";
import { ExplainedMessage } from "./EngineMessage";
import { Notice, type NoticeTone } from "./Notice";

/** A text, or a function that words it, so that a message on screen follows a change of language. */
export type ToastText = string | (() => string);

interface ToastItem {
  id: number;
  text: ToastText;
  tone: NoticeTone;
  /** A library's own words, one click away. */
  raw?: string | undefined;
}

const toasts = createStore<ToastItem[]>([]);
let nextId = 1;

/** Shows a message for a few seconds (errors stay longer). */
export function toast(text: ToastText, tone: NoticeTone = "info", raw?: string): void {
  const id = nextId++;
  toasts.update((list) => [...list, { id, text, tone, raw }]);
  setTimeout(() => toasts.update((list) => list.filter((x) => x.id !== id)), tone === "danger" ? 8000 : 4000);
}

export function Toaster() {
  useLanguage();
  const list = useStore(toasts);
  if (list.length === 0) return null;
  return (
    <div class="toaster">
      {list.map((item) => (
        <Notice key={item.id} tone={item.tone} class="toast">
          <ExplainedMessage summary={typeof item.text === "function" ? item.text() : item.text} raw={item.raw} />
        </Notice>
      ))}
    </div>
  );
}
