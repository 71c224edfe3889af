// Short-lived messages in a corner of the window: toast(text) from anywhere, <Toaster/> once per window.
import { createStore, useStore } from "../shell/store";
import { Notice, type NoticeTone } from "./Notice";

interface ToastItem {
  id: number;
  text: string;
  tone: NoticeTone;
}

const toasts = createStore<ToastItem[]>([]);
let nextId = 1;

/** Shows a message for a few seconds (errors stay longer). */
export function toast(text: string, tone: NoticeTone = "info"): void {
  const id = nextId++;
  toasts.update((list) => [...list, { id, text, tone }]);
  setTimeout(() => toasts.update((list) => list.filter((x) => x.id !== id)), tone === "danger" ? 8000 : 4000);
}

export function Toaster() {
  const list = useStore(toasts);
  if (list.length === 0) return null;
  return (
    <div class="toaster">
      {list.map((item) => (
        <Notice key={item.id} tone={item.tone} class="toast">
          {item.text}
        </Notice>
      ))}
    </div>
  );
}
