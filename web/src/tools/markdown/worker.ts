// The worker behind the preview of long documents: keeps the document's text, applies the
// page's edits to it, renders it and answers the blocks that changed, with its arrays
// moved, not copied.
import { RenderSession, replyBuffers, type RenderReply, type RenderRequest } from "./render-session";

interface Scope {
  postMessage(message: RenderReply, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<RenderRequest>) => void) | null;
}
const scope = self as unknown as Scope;
const session = new RenderSession();

scope.onmessage = (e) => {
  const reply = session.handle(e.data);
  scope.postMessage(reply, replyBuffers(reply));
};
