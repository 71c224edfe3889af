// The shell's native file dialogs and its file functions. Paths a dialog answers enter the
// file-system scope, so the page may read or write them afterwards; other paths are
// refused by the shell.
import { base64Bytes } from "./base64";
import { invoke } from "./index";
import { utf8Length } from "./utf8";

/** One entry of a dialog's file-type choice: extensions without the dot. */
export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The chosen files; `[]` when the user cancelled. */
export function openFilesDialog(options: { title: string; multiple?: boolean; filters?: FileFilter[] }): Promise<string[]> {
  return invoke<string[] | null>("dialog.open_files", { ...options }).then((paths) => paths ?? []);
}

/** The chosen path, or null when the user cancelled. The dialog asks before replacing a file. */
export function saveFileDialog(options: {
  title: string;
  suggestedName?: string;
  filters?: FileFilter[];
}): Promise<string | null> {
  const { title, suggestedName, filters } = options;
  return invoke<string | null>("dialog.save_file", {
    title,
    ...(suggestedName !== undefined ? { suggested_name: suggestedName } : {}),
    ...(filters ? { filters } : {}),
  });
}

export function readTextFile(path: string): Promise<string> {
  return invoke<string>("fs.read_text_file", { path });
}

/** The file's bytes in Base64. */
export function readFileBase64(path: string): Promise<string> {
  return invoke<string>("fs.read_file", { path });
}

/** Replaces the file with `text` in one step, keeping its permission bits. */
export function writeTextFile(path: string, text: string): Promise<void> {
  return invoke<null>("fs.write_text_file", { path, text }).then(() => undefined);
}

/** Replaces the file with the bytes given in (padded, standard) Base64, in one step. */
export function writeFileBase64(path: string, data: string): Promise<void> {
  return invoke<null>("fs.write_file", { path, data }).then(() => undefined);
}

/** The most bytes one `readFileRange` call may ask for. */
export const MAX_RANGE_BYTES = 4 * 1024 * 1024;

/**
 * At most `length` bytes (up to MAX_RANGE_BYTES) from `offset`, in Base64: fewer at the
 * end of the file, none past it; `size` is the file's size when the piece was read.
 */
export function readFileRange(path: string, offset: number, length: number): Promise<{ data: string; size: number }> {
  return invoke<{ data: string; size: number }>("fs.read_file_range", { path, offset, length });
}

/** The longest text file a page reads, as "fs.read_text_file" refuses longer ones. */
export const MAX_TEXT_FILE_BYTES = 32 * 1024 * 1024;
/** The pieces a long text file is read in; each one is a separate answer of the shell. */
export const TEXT_PIECE_BYTES = 256 * 1024;
/** Pieces asked for before the one being decoded has come, so the shell reads while the page decodes. */
const PIECES_AHEAD = 2;
/** Reads of a file that keeps changing its size while it is read, before giving up. */
const READ_TRIES = 3;

export interface TextFilePieces {
  text: string;
  /** The file's size in bytes. */
  bytes: number;
  /** The text piece by piece, as `onPiece` saw them. */
  pieces: string[];
  /** The file's bytes piece by piece, or null when it was read whole. */
  utf8: ArrayBuffer[] | null;
}

/**
 * A text file (UTF-8) read in pieces: the shell hands an answer to the page in one go,
 * and one of megabytes would hold the page up for a long moment, where a piece takes a
 * few milliseconds. `onPiece` gets the text piece by piece (`first`: the file's start,
 * as it is read again from there when its size changed meanwhile). Fails with the texts
 * of "fs.read_text_file": a file over 32 MiB, or not UTF-8.
 */
export async function readTextFileInPieces(
  path: string,
  onPiece?: (text: string, first: boolean) => void,
  pieceBytes = TEXT_PIECE_BYTES,
): Promise<TextFilePieces> {
  for (let attempt = 1; ; attempt++) {
    const read = await readPiecesOnce(path, pieceBytes, onPiece);
    if (read) return read;
    if (attempt === READ_TRIES) {
      // A file written to all the time: read whole, as it is at one moment.
      const text = await readTextFile(path);
      onPiece?.(text, true);
      return { text, bytes: utf8Length(text), pieces: [text], utf8: null };
    }
  }
}

/** One read from the start; null when the file's size changed meanwhile. */
async function readPiecesOnce(path: string, pieceBytes: number, onPiece?: (text: string, first: boolean) => void): Promise<TextFilePieces | null> {
  const first = await readFileRange(path, 0, pieceBytes);
  const size = first.size;
  if (size > MAX_TEXT_FILE_BYTES) throw `file is larger than 32 MiB: ${path}`;
  const decoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
  const parts: string[] = [];
  const utf8: ArrayBuffer[] = [];
  // Joined as the pieces come, which the engine does without copying them: a string of
  // megabytes copied at once would hold the page up.
  let whole = "";
  const ahead: Promise<{ data: string; size: number }>[] = [];
  let asked = pieceBytes;
  let offset = 0;
  for (let piece = first; ; ) {
    while (ahead.length < PIECES_AHEAD && asked < size) {
      const next = readFileRange(path, asked, pieceBytes);
      // Answers left waiting when the read stops early must not count as unhandled.
      next.catch(() => {});
      ahead.push(next);
      asked += pieceBytes;
    }
    const bytes = base64Bytes(piece.data);
    if (piece.size !== size || bytes.length !== Math.min(pieceBytes, size - offset)) return null;
    offset += bytes.length;
    let text: string;
    try {
      text = decoder.decode(bytes, { stream: offset < size });
    } catch {
      throw `failed to read ${path}: stream did not contain valid UTF-8`;
    }
    parts.push(text);
    whole += text;
    utf8.push(bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? (bytes.buffer as ArrayBuffer) : (bytes.slice().buffer as ArrayBuffer));
    onPiece?.(text, parts.length === 1);
    if (offset >= size) return { text: whole, bytes: size, pieces: parts, utf8 };
    piece = await ahead.shift()!;
  }
}
