// Typed wrappers of the Markdown tool's native commands and the shell's file and dialog
// calls. Errors come back as the native side's texts, unchanged.
import { invoke, invokeInSlices, TextInPieces } from "../../bridge";
import { base64Bytes } from "../../bridge/base64";
import { openFilesDialog, readFileBase64, readFileRange, readTextFileInPieces, saveFileDialog, type FileFilter, type TextFilePieces } from "../../bridge/files";

export interface DraftRecord {
  record_id: string;
  data: { title: string; body: string };
  updated_at: string;
}

export interface ImageMapping {
  source: string;
  target: string;
}

export const MARKDOWN_FILTER: FileFilter[] = [{ name: "Markdown", extensions: ["md", "markdown", "mdown"] }];

export const listDrafts = () => invoke<DraftRecord[]>("list_markdown_drafts", {});
export const saveDraft = (draftId: string | null, title: string, body: string) =>
  invoke<string>("save_markdown_draft", { draftId, title, body });
export const deleteDraft = (draftId: string) => invoke<null>("delete_markdown_draft", { draftId });

export const listOpenFiles = () => invoke<string[]>("list_markdown_open_files", { legacyPaths: null });
export const rememberOpenFile = (path: string) => invoke<null>("remember_markdown_open_file", { path });
export const forgetOpenFile = (path: string) => invoke<null>("forget_markdown_open_file", { path });
export const revealOpenFile = (path: string) => invoke<null>("reveal_markdown_open_file", { path });

export const listFolder = (sourcePath: string) => invoke<string[]>("markdown_list_folder", { sourcePath });
// A document's texts go as the parts they were joined from (see TextInPieces): a long
// one's call is made in slices of the page's time.
/** True when written; false when the file on disk no longer holds `expected`. */
export const writeFile = (path: string, expected: readonly string[] | null, body: readonly string[], overwrite: boolean) =>
  invokeInSlices<boolean>("markdown_write_file", {
    path,
    expected: expected === null ? null : TextInPieces.of(...expected),
    body: TextInPieces.of(...body),
    overwrite,
  });
/** The document's content after the move, or null when the file changed on disk. */
export const moveFile = (sourcePath: string, targetPath: string, expected: readonly string[]) =>
  invokeInSlices<string | null>("markdown_move_file", { sourcePath, targetPath, expected: TextInPieces.of(...expected) });
export const prepareImages = (sourcePath: string | null, targetPath: string, hrefs: string[]) =>
  invoke<ImageMapping[]>("markdown_prepare_images", { sourcePath, targetPath, hrefs });

export const saveImage = (documentPath: string | null, fileName: string, bytes: Uint8Array) =>
  invoke<string>("save_markdown_image", { documentPath, fileName, bytes: Array.from(bytes), sourcePath: null });
/** Null when an outside address went to the system; otherwise the linked document's path. */
export const openLink = (sourcePath: string | null, href: string) =>
  invoke<string | null>("markdown_open_link", { sourcePath, href });

/**
 * A document's text, read in pieces so that a long one never holds the page up; `onPiece`
 * sees them as they come. Also its size in bytes.
 */
export const readDocument = readTextFileInPieces;
export type DocumentRead = TextFilePieces;
/** The file's size in bytes, without reading it. */
export const fileSize = (path: string) => readFileRange(path, 0, 1).then((r) => r.size);
/** The file's bytes (the shell sends them in Base64). */
export async function readFile(path: string): Promise<Uint8Array> {
  return base64Bytes(await readFileBase64(path));
}

export const chooseFiles = (title: string) => openFilesDialog({ title, multiple: true, filters: MARKDOWN_FILTER });

/** The native save dialog: the chosen path (now readable and writable), or null. */
export const chooseSavePath = (title: string, suggestedName: string) => saveFileDialog({ title, suggestedName, filters: MARKDOWN_FILTER });

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}
