// The Markdown tool: drafts that save themselves, files on disk written only when they
// still hold what the editor read, a live preview beside the editor or alone, images
// pasted into the document's image folder, and links between documents.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ChangeSet, Text } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { Columns2, Eye, FileInput, FolderOpen, FolderSearch, Focus, PenLine, Plus, Save, SaveAll, TextCursorInput } from "lucide-preact";
import { Button, IconButton, Notice, SegmentedControl, Spinner, toast, Toaster } from "../../components";
import { t, useLanguage } from "../../i18n";
import { setPreference, useAccount } from "../../shell/account";
import type { ToolPageProps } from "../types";
import { utf8Length } from "../../bridge/utf8";
import * as api from "./api";
import { DraftSaver, type DraftSaveState } from "./draft-saver";
import { editorTopLine, MarkdownEditor, PLAIN_TEXT_CHARS, scrollEditorToLine } from "./MarkdownEditor";
import { nativeText } from "./native-text";
import { baseName, dirName, draftTitle, imageAlt, imageMarkdown, imageTargets, replaceLinkTargets, suggestedFileName } from "./paths";
import { Preview, type PreviewControl } from "./Preview";
import { IN_PAGE_CHARS, PreviewRenderer, type RenderResult } from "./render-jobs";
import { Sidebar, type OpenFileEntry } from "./Sidebar";
import { holdsAt, stringOfText, TextChunks, textOfChunks, utf8LengthOf } from "./text-chunks";
import "./markdown.css";
import { ToolTitle } from "../ToolFrame";

// A file changed on disk keeps what was read of it for a reload: its pieces (to build the
// editor's document from) and its bytes (for the preview's renderer).
type Conflict = null | { kind: "changed"; text: string; read: api.DocumentRead } | { kind: "missing" };
type Doc =
  | { kind: "draft"; key: number; id: string | null; body: string }
  | { kind: "file"; key: number; path: string; body: string; disk: string; conflict: Conflict };
type View = "edit" | "split" | "preview";

const VIEW_KEY = "kavo.markdown.view";
const CURRENT_KEY = "kavo.markdown.current";
const CHECK_INTERVAL_MS = 4000;
// A long file is read whole at most this often: reading megabytes every few seconds would
// stall the typing. The checks between compare its size, which most outside changes alter.
const LONG_FILE_CHARS = 1024 * 1024;
const WHOLE_CHECK_MS = 16000;
// Up to this length the page takes the editor's text on every change. A longer text is
// taken only when something reads or writes it (a save, a draft's save, leaving it):
// making one string of megabytes costs more than a keystroke may. The preview gets the
// editor's changes, not the text.
const EAGER_TEXT_CHARS = 256 * 1024;
// The preview follows this long after the last change: a long document's a little later,
// since a change there costs more to render.
const PREVIEW_DELAY_MS = 120;
const LONG_PREVIEW_DELAY_MS = 250;
// A long draft's title is taken from this much of its start.
const TITLE_CHARS = 64 * 1024;
// From this length the preview says while it lags behind the text.
const LONG_DOCUMENT_CHARS = 1024 * 1024;

let nextKey = 1;
const newDraftDoc = (): Doc => ({ kind: "draft", key: nextKey++, id: null, body: "" });

function sameConflict(a: Conflict, b: Conflict): boolean {
  if (!a || !b) return a === b;
  return a.kind === b.kind && (a.kind === "missing" || (b.kind === "changed" && a.text === b.text));
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage refused: the choice lasts for this window only
  }
}

const show = (e: unknown) => toast(nativeText(api.errorText(e)), "danger");

export default function MarkdownPage({ tool, actions }: ToolPageProps) {
  useLanguage();
  const account = useAccount();
  const prefs = account.snapshot.config.preferences;
  const [loading, setLoading] = useState(true);
  const [drafts, setDrafts] = useState<api.DraftRecord[]>([]);
  const [openFiles, setOpenFiles] = useState<OpenFileEntry[]>([]);
  const [folder, setFolder] = useState<string[]>([]);
  const [doc, setDocState] = useState<Doc>(newDraftDoc);
  const [view, setViewState] = useState<View>(() => (["edit", "split", "preview"].includes(stored(VIEW_KEY) ?? "") ? (stored(VIEW_KEY) as View) : "split"));
  const [draftState, setDraftState] = useState<DraftSaveState>({ kind: "idle" });
  const [busy, setBusy] = useState(false);
  const docRef = useRef(doc);
  // A file just read: the editor's document, built while its pieces came, and its bytes
  // for the preview's renderer, until they are handed over.
  const fromFile = useRef<{ key: number; body: string; editor: Text; utf8: ArrayBuffer[] | null } | null>(null);
  const editorView = useRef<EditorView | null>(null);
  const saver = useRef<DraftSaver | null>(null);
  // The editor's text not yet taken into the document (a long one, once edited).
  const pendingText = useRef<{ key: number; text: Text } | null>(null);
  const pauseTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [typing, setTyping] = useState(false);
  const [rendered, setRendered] = useState<RenderResult | null>(null);
  const renderer = useRef<PreviewRenderer | null>(null);
  const previewControl = useRef<PreviewControl | null>(null);
  // The pane the reader last used leads, and the other one follows its scrolling.
  const leader = useRef<"editor" | "preview">("editor");

  const setDoc = (next: Doc) => {
    if (next.key !== docRef.current.key) dropPendingText();
    if (fromFile.current && fromFile.current.key !== next.key) fromFile.current = null;
    docRef.current = next;
    setDocState(next);
    if (next.kind === "file") store(CURRENT_KEY, JSON.stringify({ path: next.path }));
    else if (next.id) store(CURRENT_KEY, JSON.stringify({ draft: next.id }));
  };
  const setView = (v: View) => {
    // The editor goes (preview alone) and comes back with the document's text: the edits
    // of a long one are taken into it first.
    if (v === "preview") takeText();
    setViewState(v);
    store(VIEW_KEY, v);
  };

  // ---- Drafts

  const draftSaver = (d: Doc & { kind: "draft" }) =>
    new DraftSaver(
      api.saveDraft,
      d.id,
      (id, title, body) => {
        const cur = docRef.current;
        if (cur.kind === "draft" && cur.key === d.key && cur.id !== id) setDoc({ ...cur, id });
        const record: api.DraftRecord = { record_id: id, data: { title, body }, updated_at: new Date().toISOString() };
        setDrafts((list) => [record, ...list.filter((x) => x.record_id !== id)]);
      },
      setDraftState,
    );

  /**
   * Leaves the current document: a waiting draft change is written first, and a file's
   * unsaved edits are saved. False (stay) when they could not be, say after an outside
   * change: the conflict state then shows the ways out.
   */
  const leave = async (): Promise<boolean> => {
    await takeTextInSlices();
    const cur = docRef.current;
    if (cur.kind === "file" && cur.body !== cur.disk && !(await saveFile())) return false;
    await saver.current?.flush();
    saver.current = null;
    setDraftState({ kind: "idle" });
    return true;
  };

  const openDraft = async (record: api.DraftRecord | null) => {
    if (!(await leave())) return;
    const next: Doc = record ? { kind: "draft", key: nextKey++, id: record.record_id, body: record.data.body } : newDraftDoc();
    saver.current = draftSaver(next as Doc & { kind: "draft" });
    setDoc(next);
    setFolder([]);
  };

  const deleteDraft = async (id: string) => {
    const cur = docRef.current;
    try {
      if (cur.kind === "draft" && cur.id === id) saver.current?.cancel();
      await api.deleteDraft(id);
    } catch (e) {
      show(e);
      return;
    }
    const rest = drafts.filter((d) => d.record_id !== id);
    setDrafts(rest);
    if (cur.kind === "draft" && cur.id === id) {
      saver.current = null;
      await openDraft(rest[0] ?? null);
    }
  };

  // ---- Files

  const markAvailable = (path: string, available: boolean) =>
    setOpenFiles((list) => list.map((f) => (f.path === path ? { ...f, available } : f)));

  const refreshFolder = async (path: string) => {
    try {
      setFolder(await api.listFolder(path));
    } catch (e) {
      setFolder([]);
      show(e);
    }
  };

  /** Opens a file the scope admits: read, put first on the open list, list its folder. */
  const openFile = async (path: string) => {
    const cur = docRef.current;
    if (cur.kind === "file" && cur.path === path) return;
    let read: Awaited<ReturnType<typeof api.readDocument>>;
    const chunks = new TextChunks();
    try {
      read = await api.readDocument(path, (chunk, first) => {
        if (first) chunks.finish(); // read again from the start: what came before goes
        chunks.add(chunk);
      });
    } catch (e) {
      markAvailable(path, false);
      toast(t("无法读取 {0}：{1}", baseName(path), nativeText(api.errorText(e))), "danger");
      return;
    }
    if (!(await leave())) return;
    const key = nextKey++;
    const { text, bytes, utf8 } = read;
    fromFile.current = { key, body: text, editor: chunks.finish(), utf8 };
    diskText.current = { disk: text, bytes, pieces: read.pieces, parts: read.pieces };
    lastWholeCheck.current = Date.now();
    setDoc({ kind: "file", key, path, body: text, disk: text, conflict: null });
    setOpenFiles((list) => [{ path, available: true }, ...list.filter((f) => f.path !== path)]);
    try {
      await api.rememberOpenFile(path);
    } catch (e) {
      show(e);
    }
    await refreshFolder(path);
  };

  const chooseFiles = async () => {
    let paths: string[];
    try {
      paths = await api.chooseFiles(t("打开 Markdown 文件"));
    } catch (e) {
      show(e);
      return;
    }
    // Every chosen file joins the list; the first one opens.
    for (const p of paths.slice(1).reverse()) {
      try {
        await api.rememberOpenFile(p);
        setOpenFiles((list) => [{ path: p, available: true }, ...list.filter((f) => f.path !== p)]);
      } catch (e) {
        show(e);
      }
    }
    if (paths[0]) await openFile(paths[0]);
  };

  const forgetFile = async (path: string) => {
    try {
      await api.forgetOpenFile(path);
    } catch (e) {
      show(e);
      return;
    }
    setOpenFiles((list) => list.filter((f) => f.path !== path));
    const cur = docRef.current;
    if (cur.kind === "file" && cur.path === path) await openDraft(drafts[0] ?? null);
  };

  // The text last read from or written to the file: its size in bytes, the pieces it was
  // read in (a later read compares piece by piece, never the whole text at once), and the
  // parts it was joined from (as read, or as written).
  const diskText = useRef<{ disk: string; bytes: number; pieces: string[] | null; parts: readonly string[] } | null>(null);
  // The parts the document's text was last joined from, taken from the editor.
  const bodyParts = useRef<{ body: string; parts: readonly string[] } | null>(null);

  /** The parts `text` was joined from, where known (a call sends them one by one). */
  const partsOf = (text: string): readonly string[] => {
    if (bodyParts.current?.body === text) return bodyParts.current.parts;
    if (diskText.current?.disk === text) return diskText.current.parts;
    return [text];
  };
  const lastWholeCheck = useRef(0);

  const diskCheck = useRef<Promise<void> | null>(null);
  const checkAgain = useRef(false);

  /**
   * The file on disk against what the editor last read or wrote; `whole`: read it whole
   * now. One check at a time: another one asked for meanwhile runs after it.
   */
  const checkDisk = (whole = false): Promise<void> => {
    const running = diskCheck.current;
    if (running) {
      if (whole) return running.then(() => checkDisk(true));
      checkAgain.current = true;
      return running;
    }
    const run = compareDisk(whole).finally(() => {
      diskCheck.current = null;
      if (checkAgain.current) {
        checkAgain.current = false;
        void checkDisk();
      }
    });
    diskCheck.current = run;
    return run;
  };

  const compareDisk = async (whole: boolean) => {
    const cur = docRef.current;
    if (cur.kind !== "file") return;
    if (diskText.current?.disk !== cur.disk) diskText.current = { disk: cur.disk, bytes: utf8Length(cur.disk), pieces: null, parts: [cur.disk] };
    const known = diskText.current;
    if (!whole && !cur.conflict && cur.disk.length > LONG_FILE_CHARS && Date.now() - lastWholeCheck.current < WHOLE_CHECK_MS) {
      const size = await api.fileSize(cur.path).catch(() => null);
      if (size === known.bytes) return;
    }
    lastWholeCheck.current = Date.now();
    let conflict: Conflict;
    try {
      // Compared as the pieces come, each one in its own moment.
      let same = true;
      let n = 0;
      let at = 0;
      const read = await api.readDocument(cur.path, (piece, first) => {
        if (first) [same, n, at] = [true, 0, 0];
        if (same) same = known.pieces ? known.pieces[n] === piece : holdsAt(known.parts, at, piece);
        n++;
        at += piece.length;
      });
      same &&= at === cur.disk.length;
      if (same && diskText.current === known) diskText.current = { ...known, pieces: read.pieces };
      conflict = same ? null : { kind: "changed", text: read.text, read };
    } catch {
      conflict = { kind: "missing" };
    }
    const now = docRef.current;
    if (now.kind !== "file" || now.key !== cur.key || now.disk !== cur.disk) return;
    if (!sameConflict(now.conflict, conflict)) setDoc({ ...now, conflict });
    markAvailable(cur.path, conflict?.kind !== "missing");
  };

  // The save running: another one waits for it, as both would send the same expected text.
  const saving = useRef<Promise<boolean> | null>(null);

  /** Writes the open file when it still holds what was read. */
  const saveFile = (): Promise<boolean> => {
    const run = (saving.current ?? Promise.resolve(true)).then(writeOpenFile, writeOpenFile);
    saving.current = run;
    void run.finally(() => {
      if (saving.current === run) saving.current = null;
    });
    return run;
  };

  const writeOpenFile = async (): Promise<boolean> => {
    await takeTextInSlices();
    const cur = docRef.current;
    if (cur.kind !== "file") return false;
    if (cur.conflict) {
      toast(t("文件在磁盘上已改变：先重新载入、另存为或覆盖。"), "warning");
      return false;
    }
    const body = partsOf(cur.body);
    const bytes = await utf8LengthOf(body);
    try {
      const written = await api.writeFile(cur.path, partsOf(cur.disk), body, false);
      if (!written) {
        await checkDisk(true);
        const now = docRef.current;
        if (now.kind === "file" && !now.conflict) setDoc({ ...now, conflict: { kind: "missing" } });
        return false;
      }
    } catch (e) {
      show(e);
      return false;
    }
    wrote(cur, body, bytes);
    toast(t("已保存 {0}", baseName(cur.path)), "success");
    return true;
  };

  /** Writes the document to a file chosen in the save dialog, carrying its images along. */
  const saveAs = async () => {
    await takeTextInSlices();
    const cur = docRef.current;
    const suggested = cur.kind === "file" ? baseName(cur.path) : suggestedFileName(draftTitle(cur.body));
    setBusy(true);
    try {
      const target = await api.chooseSavePath(cur.kind === "file" ? t("另存为") : t("保存为文件"), suggested);
      if (!target) return;
      if (cur.kind === "draft") await saver.current?.flush();
      const source = cur.kind === "file" ? cur.path : null;
      const hrefs = imageTargets(cur.body).slice(0, 200);
      const mappings = hrefs.length ? await api.prepareImages(source, target, hrefs) : [];
      const body = replaceLinkTargets(cur.body, mappings);
      // The save dialog has already asked before replacing an existing file.
      await api.writeFile(target, null, partsOf(body), true);
      await api.rememberOpenFile(target);
      if (cur.kind === "draft" && saver.current) {
        saver.current.cancel();
        const id = saver.current.id;
        saver.current = null;
        setDraftState({ kind: "idle" });
        if (id) {
          await api.deleteDraft(id).catch(show);
          setDrafts((list) => list.filter((d) => d.record_id !== id));
        }
      }
      setDoc({ kind: "file", key: nextKey++, path: target, body, disk: body, conflict: null });
      setOpenFiles((list) => [{ path: target, available: true }, ...list.filter((f) => f.path !== target)]);
      toast(t("已保存 {0}", baseName(target)), "success");
      await refreshFolder(target);
    } catch (e) {
      show(e);
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    if (docRef.current.kind === "draft") await saveAs();
    else await saveFile();
  };

  /** Renames or moves the open file with its image folder; links to the images follow. */
  const move = async () => {
    await takeTextInSlices();
    let cur = docRef.current;
    if (cur.kind !== "file") return;
    if (cur.body !== cur.disk && !(await saveFile())) return;
    cur = docRef.current;
    if (cur.kind !== "file") return;
    setBusy(true);
    try {
      const target = await api.chooseSavePath(t("移动或重命名"), baseName(cur.path));
      if (!target || target === cur.path) return;
      const content = await api.moveFile(cur.path, target, partsOf(cur.disk));
      if (content === null) {
        await checkDisk(true);
        return;
      }
      const old = cur.path;
      setDoc({ kind: "file", key: nextKey++, path: target, body: content, disk: content, conflict: null });
      setOpenFiles((list) => [{ path: target, available: true }, ...list.filter((f) => f.path !== old && f.path !== target)]);
      toast(t("已移动到 {0}", target), "success");
      await refreshFolder(target);
    } catch (e) {
      show(e);
    } finally {
      setBusy(false);
    }
  };

  /** The document's text (`parts`, `bytes` long) was written to its file: the file holds it now. */
  const wrote = (doc: Doc & { kind: "file" }, parts: readonly string[], bytes: number) => {
    const now = docRef.current;
    if (now.kind !== "file" || now.key !== doc.key) return;
    diskText.current = { disk: doc.body, bytes, pieces: null, parts };
    setDoc({ ...now, disk: doc.body, conflict: null });
  };

  /** Drops the edits for the file as changed on disk, as read when the change was seen. */
  const reload = async () => {
    const cur = docRef.current;
    if (cur.kind !== "file" || cur.conflict?.kind !== "changed") return;
    const conflict = cur.conflict;
    const editor = await textOfChunks(conflict.read.pieces);
    // Meanwhile the file may have changed again, or another document opened.
    const now = docRef.current;
    if (now.kind !== "file" || now.key !== cur.key || now.conflict !== conflict) return;
    const { text, bytes, pieces, utf8 } = conflict.read;
    const key = nextKey++;
    fromFile.current = { key, body: text, editor, utf8 };
    diskText.current = { disk: text, bytes, pieces, parts: pieces };
    lastWholeCheck.current = Date.now();
    setDoc({ ...now, key, body: text, disk: text, conflict: null });
  };

  const overwrite = async () => {
    await takeTextInSlices();
    const cur = docRef.current;
    if (cur.kind !== "file") return;
    const body = partsOf(cur.body);
    const bytes = await utf8LengthOf(body);
    try {
      await api.writeFile(cur.path, null, body, true);
    } catch (e) {
      show(e);
      return;
    }
    wrote(cur, body, bytes);
    markAvailable(cur.path, true);
    toast(t("已保存 {0}", baseName(cur.path)), "success");
  };

  const reveal = async () => {
    const cur = docRef.current;
    if (cur.kind === "file") await api.revealOpenFile(cur.path).catch(show);
  };

  // ---- Editing

  /**
   * The editor's text changed: the preview gets the change, a short text is taken now, a
   * long one when something needs it.
   */
  const edit = (text: Text, changes: ChangeSet) => {
    const key = docRef.current.key;
    renderer.current?.edit(key, text, changes);
    const long = text.length > EAGER_TEXT_CHARS;
    if (long) pendingText.current = { key, text };
    else {
      pendingText.current = null;
      setBody(text.toString());
    }
    setTyping(true);
    clearTimeout(pauseTimer.current);
    pauseTimer.current = setTimeout(paused, long ? LONG_PREVIEW_DELAY_MS : PREVIEW_DELAY_MS);
  };

  /** The typing paused: the preview follows, and a long draft is saved from the editor's text. */
  function paused(): void {
    setTyping(false);
    renderer.current?.flush(wantsPreviewRef.current);
    const cur = docRef.current;
    const pending = pendingText.current;
    if (cur.kind === "draft" && pending && pending.key === cur.key) {
      saver.current ??= draftSaver(cur);
      const { text } = pending;
      saver.current.schedule(draftTitle(text.sliceString(0, TITLE_CHARS)), () => text.toString());
    }
  }

  /**
   * Takes a waiting text of the editor into the document, made in slices of the page's
   * time.
   */
  async function takeTextInSlices(): Promise<void> {
    // Until nothing waits: keys typed while a text was made leave a newer one.
    for (let pending = pendingText.current; pending; pending = pendingText.current) {
      const { text: body, parts } = await stringOfText(pending.text);
      if (pendingText.current === pending) pendingText.current = null;
      if (docRef.current.key !== pending.key) continue;
      bodyParts.current = { body, parts };
      setBody(body);
    }
  }

  /** Takes a waiting text of the editor into the document now. */
  function takeText(): void {
    const pending = pendingText.current;
    pendingText.current = null;
    if (pending && pending.key === docRef.current.key) setBody(pending.text.toString());
  }

  function dropPendingText(): void {
    clearTimeout(pauseTimer.current);
    pendingText.current = null;
    setTyping(false);
  }

  const setBody = (body: string) => {
    const cur = docRef.current;
    if (cur.body === body) return;
    setDoc({ ...cur, body });
    if (cur.kind === "draft") {
      saver.current ??= draftSaver(cur);
      if (body !== "" || saver.current.id) saver.current.schedule(draftTitle(body), body);
    }
  };

  const pasteImages = async (files: File[], at: number) => {
    const cur = docRef.current;
    const links: string[] = [];
    for (const file of files) {
      try {
        const bytes = new Uint8Array(await file.arrayBuffer());
        const name = file.name || `image.${file.type.split("/")[1] ?? "png"}`;
        const target = await api.saveImage(cur.kind === "file" ? cur.path : null, name, bytes);
        links.push(imageMarkdown(imageAlt(name), target));
      } catch (e) {
        show(e);
      }
    }
    const v = editorView.current;
    if (!links.length || !v || docRef.current.key !== cur.key) return;
    const insert = links.join("\n");
    v.dispatch({ changes: { from: at, insert }, selection: { anchor: at + insert.length } });
    v.focus();
  };

  const followLink = async (href: string) => {
    const cur = docRef.current;
    try {
      const path = await api.openLink(cur.kind === "file" ? cur.path : null, href);
      if (path) await openFile(path);
    } catch (e) {
      show(e);
    }
  };

  // ---- Start: drafts and the open files (which the native side admits again), then
  // the document that was open last.

  useEffect(() => {
    void (async () => {
      const [draftList, fileList] = await Promise.all([
        api.listDrafts().catch((e) => (show(e), [] as api.DraftRecord[])),
        api.listOpenFiles().catch((e) => (show(e), [] as string[])),
      ]);
      setDrafts(draftList);
      setOpenFiles(fileList.map((path) => ({ path, available: null })));
      setLoading(false);
      let last: { path?: string; draft?: string } = {};
      try {
        last = JSON.parse(stored(CURRENT_KEY) ?? "{}") as typeof last;
      } catch {
        // none
      }
      const lastDraft = draftList.find((d) => d.record_id === last.draft);
      const initial = docRef.current.key;
      if (last.path && fileList.includes(last.path)) await openFile(last.path);
      if (docRef.current.key === initial) await openDraft(lastDraft ?? draftList[0] ?? null);
      // Which listed files can be read now.
      for (const path of fileList) {
        api.fileSize(path).then(
          () => markAvailable(path, true),
          () => markAvailable(path, false),
        );
      }
    })();
  }, []);

  useEffect(() => {
    const timer = setInterval(() => void checkDisk(), CHECK_INTERVAL_MS);
    const onFocus = () => void checkDisk();
    window.addEventListener("focus", onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, []);

  // ---- Preview and word count, rendered off the page's thread for long documents

  useEffect(() => {
    const r = new PreviewRenderer(setRendered, (message) => toast(t("预览渲染失败：{0}", message), "danger"));
    renderer.current = r;
    return () => r.dispose();
  }, []);

  const wantsPreview = view !== "edit";
  const wantsPreviewRef = useRef(wantsPreview);
  wantsPreviewRef.current = wantsPreview;
  // A document opened is sent whole; the editor's changes follow it (edit, paused).
  useEffect(() => {
    const file = fromFile.current;
    const utf8 = file?.key === doc.key && file.body === doc.body ? file.utf8 : null;
    if (file) file.utf8 = null;
    renderer.current?.open(doc.key, doc.body, wantsPreviewRef.current, utf8);
  }, [doc.key]);
  useEffect(() => renderer.current?.flush(wantsPreview), [wantsPreview]);

  // Scrolling one pane moves the other to the same place of the document.
  const editorScrolled = (line: number) => {
    if (leader.current === "editor") previewControl.current?.scrollToLine(line);
  };
  const previewScrolled = (line: number) => {
    const v = editorView.current;
    if (leader.current === "preview" && v) scrollEditorToLine(v, line);
  };
  const followEditor = () => {
    const v = editorView.current;
    return leader.current === "editor" && v && view === "split" ? editorTopLine(v) : null;
  };
  const lead = (pane: "editor" | "preview") => () => {
    leader.current = pane;
  };

  // Files dropped anywhere else in the window would make it navigate to them: images go
  // to the cursor's place in the editor, anything else is ignored.
  const dropRef = useRef<(e: DragEvent) => void>(() => {});
  dropRef.current = (e: DragEvent) => {
    if (!e.dataTransfer?.types.includes("Files") || (e.type === "drop" && e.defaultPrevented)) return;
    e.preventDefault();
    if (e.type !== "drop") return;
    const files = [...e.dataTransfer.files].filter((f) => f.type.startsWith("image/"));
    const v = editorView.current;
    if (files.length && v) void pasteImages(files, v.state.selection.main.head);
  };
  useEffect(() => {
    const on = (e: DragEvent) => dropRef.current(e);
    window.addEventListener("dragover", on);
    window.addEventListener("drop", on);
    return () => {
      window.removeEventListener("dragover", on);
      window.removeEventListener("drop", on);
    };
  }, []);

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || document.querySelector("dialog[open]")) return;
    const key = e.key.toLowerCase();
    if (key === "s" && !e.shiftKey) {
      e.preventDefault();
      if (!busy) void save();
    } else if (key === "o" && !e.shiftKey) {
      e.preventDefault();
      void chooseFiles();
    } else if (key === "n" && !e.shiftKey) {
      e.preventDefault();
      void openDraft(null);
    } else if (key === "p" && e.shiftKey) {
      e.preventDefault();
      setView(view === "edit" ? "split" : "edit");
    }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  // ---- The page

  const name = doc.kind === "file" ? baseName(doc.path) : draftTitle(doc.body) || t("未命名草稿");
  const dirty = doc.kind === "file" && (pendingText.current !== null || doc.body !== doc.disk);
  const status =
    doc.kind === "file"
      ? doc.conflict
        ? t("磁盘上的文件已改变")
        : dirty
          ? t("有未保存的修改")
          : t("已保存")
      : draftState.kind === "pending"
        ? t("正在保存草稿…")
        : draftState.kind === "failed"
          ? t("草稿保存失败：{0}", nativeText(api.errorText(draftState.error)))
          : doc.id
            ? t("草稿已保存在本机")
            : t("新草稿，输入后自动保存");
  const current = rendered?.tag === doc.key ? rendered : null;
  const words = current?.words ?? null;
  const stale = typing || !current || current.version !== renderer.current?.latest;

  const focus = prefs.markdown_focus_mode;
  const typewriter = prefs.markdown_typewriter_mode;
  const togglePref = (key: "markdown_focus_mode" | "markdown_typewriter_mode", value: boolean) =>
    void setPreference(key, value).catch((e) => show(e));

  const toolbar = (
    <header class="tool-toolbar md-toolbar">
      <ToolTitle tool={tool} />
      <div class="md-toolbar-group" role="toolbar" aria-label={t("文档操作")}>
        <IconButton label={t("新建草稿")} title={t("新建草稿") + " (Ctrl+N)"} icon={<Plus size={16} />} onClick={() => void openDraft(null)} />
        <IconButton label={t("打开文件")} title={t("打开文件") + " (Ctrl+O)"} icon={<FolderOpen size={16} />} onClick={() => void chooseFiles()} />
        <IconButton label={t("保存")} title={t("保存") + " (Ctrl+S)"} icon={<Save size={16} />} disabled={busy} onClick={() => void save()} />
        <IconButton label={t("另存为")} icon={<SaveAll size={16} />} disabled={busy} onClick={() => void saveAs()} />
        <IconButton label={t("移动或重命名")} icon={<FileInput size={16} />} disabled={busy || doc.kind !== "file"} onClick={() => void move()} />
        <IconButton label={t("在文件管理器中显示")} icon={<FolderSearch size={16} />} disabled={doc.kind !== "file"} onClick={() => void reveal()} />
      </div>
      <div class="md-toolbar-group md-toolbar-right">
        <SegmentedControl
          label={t("视图")}
          value={view}
          onChange={setView}
          options={[
            { value: "edit", label: t("编辑"), icon: <PenLine size={14} /> },
            { value: "split", label: t("分栏"), icon: <Columns2 size={14} /> },
            { value: "preview", label: t("预览"), icon: <Eye size={14} /> },
          ]}
        />
        <button
          type="button"
          class={`md-toggle${focus ? " is-on" : ""}`}
          aria-pressed={focus}
          aria-label={t("专注模式")}
          title={t("专注模式：淡化当前段落以外的文字")}
          onClick={() => togglePref("markdown_focus_mode", !focus)}
        >
          <Focus size={14} aria-hidden="true" />
          <span class="md-toggle-label">{t("专注模式")}</span>
        </button>
        <button
          type="button"
          class={`md-toggle${typewriter ? " is-on" : ""}`}
          aria-pressed={typewriter}
          aria-label={t("打字机模式")}
          title={t("打字机模式：光标所在行保持在中间")}
          onClick={() => togglePref("markdown_typewriter_mode", !typewriter)}
        >
          <TextCursorInput size={14} aria-hidden="true" />
          <span class="md-toggle-label">{t("打字机模式")}</span>
        </button>
        <div class="tool-toolbar-actions">{actions}</div>
      </div>
    </header>
  );

  return (
    <div class={`tool-page md-page${focus ? " is-focus" : ""}`}>
      {toolbar}
      <div class="md-body">
        {!focus && (
          <Sidebar
            drafts={drafts}
            openFiles={openFiles}
            folder={folder}
            currentDraft={doc.kind === "draft" ? doc.id : null}
            currentPath={doc.kind === "file" ? doc.path : null}
            onNewDraft={() => void openDraft(null)}
            onOpenDraft={(id) => {
              const record = drafts.find((d) => d.record_id === id);
              if (record && !(doc.kind === "draft" && doc.id === id)) void openDraft(record);
            }}
            onDeleteDraft={(id) => void deleteDraft(id)}
            onOpenFile={(path) => void openFile(path)}
            onForgetFile={(path) => void forgetFile(path)}
            onChooseFiles={() => void chooseFiles()}
          />
        )}
        <main class="md-main">
          <div class="md-docbar">
            <span class="md-doc-name" title={doc.kind === "file" ? doc.path : undefined}>
              {name}
              {dirty && <span class="dirty-dot" aria-hidden="true" />}
            </span>
            {doc.kind === "file" && <span class="md-doc-path">{dirName(doc.path)}</span>}
            <span class={`md-doc-status${doc.kind === "file" && doc.conflict ? " is-warning" : ""}`} role="status">
              {busy && <Spinner size={12} />} {status}
            </span>
            {view !== "preview" && doc.body.length > PLAIN_TEXT_CHARS && (
              <span class="md-doc-plain" title={t("长文档的编辑器不显示 Markdown 语法颜色，以保证输入流畅；预览照常渲染。")}>
                {t("纯文本编辑")}
              </span>
            )}
            {words !== null && <span class="md-doc-words">{t("{0} 字", words)}</span>}
          </div>
          {doc.kind === "file" && doc.conflict && (
            <Notice
              tone="warning"
              class="md-conflict"
              action={
                <>
                  {doc.conflict.kind === "changed" && (
                    <Button size="sm" onClick={() => void reload()}>
                      {t("重新载入")}
                    </Button>
                  )}
                  <Button size="sm" onClick={() => void saveAs()}>
                    {t("另存为…")}
                  </Button>
                  <Button size="sm" variant="danger" onClick={() => void overwrite()}>
                    {t("覆盖")}
                  </Button>
                </>
              }
            >
              {doc.conflict.kind === "changed"
                ? t("{0} 已被其他程序修改。重新载入会丢弃这里的修改；覆盖会替换磁盘上的内容。", baseName(doc.path))
                : t("{0} 已被移走或删除。可以另存为，或覆盖以在原位置重新写入。", baseName(doc.path))}
            </Notice>
          )}
          <div class={`md-panes is-${view}`}>
            {loading ? (
              <div class="md-loading" role="status">
                <Spinner size={18} /> {t("正在读取文档…")}
              </div>
            ) : (
              <>
                {view !== "preview" && (
                  <div class="md-pane md-pane-editor" onPointerDownCapture={lead("editor")} onWheelCapture={lead("editor")} onKeyDownCapture={lead("editor")}>
                    <MarkdownEditor
                      key={doc.key}
                      value={fromFile.current?.key === doc.key && fromFile.current.body === doc.body ? fromFile.current.editor : doc.body}
                      onChange={edit}
                      onScrolled={editorScrolled}
                      onImages={(files, at) => void pasteImages(files, at)}
                      focusMode={focus}
                      typewriterMode={typewriter}
                      viewRef={editorView}
                    />
                  </div>
                )}
                {view !== "edit" && (
                  <div class="md-pane md-pane-preview" onPointerDownCapture={lead("preview")} onWheelCapture={lead("preview")} onKeyDownCapture={lead("preview")}>
                    <Preview
                      doc={current?.doc ?? null}
                      change={current?.change ?? null}
                      rendering={doc.body.length > IN_PAGE_CHARS}
                      stale={stale}
                      long={doc.body.length > LONG_DOCUMENT_CHARS}
                      documentPath={doc.kind === "file" ? doc.path : null}
                      onLink={(href) => void followLink(href)}
                      control={previewControl}
                      onScrolled={previewScrolled}
                      followLine={followEditor}
                    />
                  </div>
                )}
              </>
            )}
          </div>
        </main>
      </div>
      <Toaster />
    </div>
  );
}
