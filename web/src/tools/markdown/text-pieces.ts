// The editor's document built from a text that comes in pieces (a long file read piece by
// piece): each piece is split into lines and joined on as it comes, where splitting
// megabytes at once, as the editor would on being given one string, holds the page up.
import { Text } from "@codemirror/state";

const LINE_BREAK = /\r\n?|\n/;

export class TextPieces {
  private text = Text.empty;
  /** A piece ended in "\r": whether "\n" follows is up to the next piece. */
  private carriage = false;

  add(piece: string): void {
    if (!piece) return;
    if (this.carriage) piece = "\r" + piece;
    this.carriage = piece.endsWith("\r");
    if (this.carriage) piece = piece.slice(0, -1);
    // The piece's first line continues the last line so far.
    this.text = this.text.append(Text.of(piece.split(LINE_BREAK)));
  }

  /** The whole text; the pieces given so far are forgotten. */
  finish(): Text {
    const text = this.carriage ? this.text.append(Text.of(["", ""])) : this.text;
    this.text = Text.empty;
    this.carriage = false;
    return text;
  }
}
