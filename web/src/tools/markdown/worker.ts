// The worker behind the preview of long documents: renders one text at a time and posts
// the blocks back with their arrays moved, not copied.
import { countWords } from "./paths";
import { DocumentRenderer, renderedBuffers } from "./render";
import type { RenderReply, RenderRequest } from "./render-jobs";

interface Scope {
  postMessage(message: RenderReply, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<RenderRequest>) => void) | null;
}
const scope = self as unknown as Scope;
// The texts come one after another while a document is edited: each is parsed only where
// it differs from the one before.
const renderer = new DocumentRenderer();

scope.onmessage = (e) => {
  const { id, text, render } = e.data;
  try {
    if (!render) {
      scope.postMessage({ id, words: countWords(text) });
      return;
    }
    const doc = renderer.render(text);
    scope.postMessage({ id, words: doc.words, doc }, renderedBuffers(doc));
  } catch (err) {
    scope.postMessage({ id, crash: String(err instanceof Error ? err.message : err) });
  }
};
