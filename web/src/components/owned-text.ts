// Keeps a CodeMirror editor and the text its owner holds in step. The editor reports
// each change; the owner's value comes back a render later, and by then the editor may
// have moved on. Putting such an echo back would undo typing and start a replace-report
// ping-pong that never yields to input, so the editor only takes a value it did not
// report itself, and does not report the owner's own replacement back.
import { Annotation, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

const fromOwner = Annotation.define<boolean>();
// How many of its latest texts the editor remembers having reported.
const REPORTED_KEPT = 8;

export interface OwnedText {
  /** The editor extension that reports the user's changes through `report()`. */
  extension: Extension;
  /** Puts the owner's `value` into `view`, unless it is the editor's own echo. */
  receive(view: EditorView, value: string): void;
}

export function ownedText(initial: string, report: (text: string) => void): OwnedText {
  let reported = [initial];
  return {
    extension: EditorView.updateListener.of((u) => {
      if (!u.docChanged || u.transactions.some((tr) => tr.annotation(fromOwner))) return;
      const text = u.state.doc.toString();
      reported = [...reported.slice(1 - REPORTED_KEPT), text];
      report(text);
    }),
    receive(view, value) {
      if (reported.includes(value) || view.state.doc.toString() === value) return;
      reported = [value];
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: value }, annotations: fromOwner.of(true) });
    },
  };
}
