// The JSON/YAML tool's door to the native side: the document kept between openings
// (in the tool's own file in the application's data folder).
import { invoke, invokeInSlices, invokeWithTextInParts, TextInPieces } from "../../bridge";
import type { Syntax } from "./engine";

export type Mode = "auto" | Syntax;

/** What the tool keeps: the editor's text and the syntax chosen for it. */
export interface KeptDocument {
  mode: Mode;
  text: string;
}

/** A document to keep: a long text may come as its UTF-8 bytes (which the save may move away for a while). */
export interface DocumentToKeep {
  mode: Mode;
  text: string | Uint8Array;
  /** Gets bytes given as the text back once the save no longer needs them. */
  returned?: (bytes: Uint8Array) => void;
}

/** The kept document, or null when none is kept. Rejects with the native error text. */
export function loadKeptDocument(): Promise<KeptDocument | null> {
  return invoke<KeptDocument | null>("load_json_tool_document");
}

/** Texts up to this many UTF-16 units leave in one call, without pauses. */
const ONE_PIECE = 1 << 18;
/**
 * A longer text given as UTF-8 goes in parts of about this many bytes, one call each: the
 * shell takes a call as one message, and copying a message of many megabytes holds the
 * page. The native side gathers the parts and refuses the save unless all came, in order.
 */
const PART_BYTES = 1 << 20;

/**
 * Replaces the kept document. A long text goes without holding the page (its bytes are
 * written into the messages in a worker, a string in slices); a short one leaves at once,
 * which also lets a save started as the page hides get out.
 */
export async function saveKeptDocument(doc: DocumentToKeep): Promise<void> {
  if (typeof doc.text !== "string") {
    const mode = doc.mode;
    await invokeWithTextInParts(
      (index, count) =>
        index < count - 1
          ? { command: "save_json_tool_document_part", args: { index } }
          : { command: "save_json_tool_document", args: count > 1 ? { mode, parts: index } : { mode } },
      "text",
      doc.text,
      doc.returned,
      PART_BYTES,
    );
  } else if (doc.text.length <= ONE_PIECE) await invoke("save_json_tool_document", { mode: doc.mode, text: doc.text });
  else await invokeInSlices("save_json_tool_document", { mode: doc.mode, text: TextInPieces.of(doc.text) });
}
