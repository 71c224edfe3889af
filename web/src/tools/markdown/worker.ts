// The worker behind the preview of long documents: keeps the document's text, applies the
// page's edits to it, renders it and answers the blocks that changed, with its arrays
// moved, not copied, and a whole rendering's HTML in parts.
import { RenderSession, replyMessages, type HtmlPart, type RenderReply, type RenderRequest } from "./render-session";

interface Scope {
  postMessage(message: RenderReply | HtmlPart, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<RenderRequest>) => void) | null;
}
const scope = self as unknown as Scope;
const session = new RenderSession();

scope.onmessage = (e) => {
  for (const { message, transfer } of replyMessages(session.handle(e.data))) scope.postMessage(message, transfer);
};
