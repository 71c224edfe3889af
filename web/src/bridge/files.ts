// The shell's native file dialogs and its file functions. Paths a dialog answers enter the
// file-system scope, so the page may read or write them afterwards; other paths are
// refused by the shell.
import { invoke } from "./index";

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
