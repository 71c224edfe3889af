// One side of the file panes as the pane sees it: list a folder a page at a time, and,
// on the server, make, rename and remove entries. The remote cursor is an id valid until
// the next fresh listing; the local one is an offset. Both come back as opaque values.
import * as api from "../api";
import type { FileEntry } from "../api";
import type { Side } from "./model";

export interface Page {
  path: string;
  entries: FileEntry[];
  next: string | number | null;
  capped: boolean;
  /** Entries left out so far because their names are not UTF-8 (remote side only). */
  skipped: number;
}

export interface FileSource {
  side: Side;
  /** The folder the pane opens first. */
  start: string;
  home: string;
  list(path: string, cursor: string | number | null): Promise<Page>;
  /** Absent on a side whose entries the pane cannot change. */
  edit?: {
    makeDirectory(parent: string, name: string): Promise<unknown>;
    rename(parent: string, oldName: string, newName: string): Promise<unknown>;
    remove(parent: string, name: string, recursive: boolean): Promise<unknown>;
  };
}

const SFTP_READY_ATTEMPTS = 40;
const SFTP_READY_INTERVAL_MS = 250;

export function remoteSource(sessionId: string, initialPath: string | null): FileSource {
  return {
    side: "remote",
    start: initialPath && initialPath.trim() ? initialPath : "~",
    home: "~",
    async list(path, cursor) {
      const c = typeof cursor === "string" ? cursor : null;
      // The session opens its SFTP channel just after the terminal, so the pane's first
      // listing can arrive before it is ready: ask again for a while before saying so.
      for (let attempt = 0; ; attempt++) {
        try {
          const p = await api.listDirectory(sessionId, path, c);
          return { path: p.canonical_path, entries: p.entries, next: p.next_cursor, capped: p.capped, skipped: p.skipped ?? 0 };
        } catch (e) {
          const code = (e as { code?: unknown } | null)?.code;
          if (code !== "sftp_not_ready" || attempt >= SFTP_READY_ATTEMPTS) throw e;
          await new Promise((resolve) => setTimeout(resolve, SFTP_READY_INTERVAL_MS));
        }
      }
    },
    edit: {
      makeDirectory: (parent, name) => api.makeDirectory(sessionId, parent, name),
      rename: (parent, oldName, newName) => api.renameEntry(sessionId, parent, oldName, newName),
      remove: (parent, name, recursive) => api.removeEntry(sessionId, parent, name, recursive),
    },
  };
}

export function localSource(sessionId: string): FileSource {
  return {
    side: "local",
    start: "~",
    home: "~",
    async list(path, cursor) {
      const p = await api.listLocalDirectory(sessionId, path, typeof cursor === "number" ? cursor : null);
      return { path: p.canonical_path, entries: p.entries, next: p.next_cursor, capped: p.capped, skipped: 0 };
    },
  };
}
