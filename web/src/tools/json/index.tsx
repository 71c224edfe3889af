// The JSON / YAML tool: an editor that checks the document as it is typed, formats and
// converts it in one undoable step, and a structure tree beside it that follows the
// cursor. Documents above a megabyte are read and rewritten in a worker, with progress
// and a way to cancel, while the editor stays live.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Text } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { ArrowDownAZ, ArrowLeftRight, Braces, FolderOpen, Minimize2, Save, TriangleAlert, X } from "lucide-preact";
import { Button, Dialog, IconButton, SegmentedControl, Spinner, toast } from "../../components";
import { isDesktop } from "../../bridge";
import { openFilesDialog, readTextFileInPieces, saveFileDialog, writeTextFile } from "../../bridge/files";
import { fileCallSummary } from "../../components/engine-errors";
import { t, useLanguage } from "../../i18n";
import type { ToolPageProps } from "../types";
import { BEFORE_CLOSE, closeToolWindow, ToolLoading, ToolTitle } from "../ToolFrame";
import { loadKeptDocument, saveKeptDocument, type KeptDocument, type Mode } from "./api";
import { DocumentKeeper, restoreDocument } from "./keep";
import { DocEditor, replaceText, selectRange, showMarks } from "./DocEditor";
import { pause, readDoc, readDocBytes, toDoc } from "./doc-text";
import { detectSyntax, type Analysis, type Indent, type Input, type Job, type JobResult, type Syntax } from "./engine";
import { Cancelled, JobRunner, WORKER_THRESHOLD } from "./jobs";
import type { Problem } from "./problems";
import { noteText, problemText } from "./texts";
import { kindName, TreePane } from "./TreePane";
import { nodeAt, spanStart, treeBuffers, type Source, type Tree } from "./tree";
import { BufferPool } from "./utf8";
import { utf8Length } from "../../bridge/utf8";
import type { Note, YamlMemo } from "./yaml-read";
import "./json.css";

const INDENT_KEY = "kavo.json.indent";
/**
 * The input is kept for the next opening (in the tool's own file) up to this size in
 * UTF-8. A bigger one is not: the page warns while it shows one that is in no file, and
 * asks before closing.
 */
export const KEEP_LIMIT = 64 << 20;

function tooBigToKeep(doc: Text): boolean {
  if (doc.length > KEEP_LIMIT) return true;
  if (doc.length * 3 <= KEEP_LIMIT) return false;
  return utf8Length(doc.toString()) > KEEP_LIMIT;
}

/** A document's text in UTF-8 (line breaks as "\n"), as `readDocBytes` would read it. */
interface DocBytes {
  doc: Text;
  bytes: Uint8Array;
}

/**
 * The pieces joined into one buffer (a kept one from `pool` when there is one), a few
 * pieces at a time with pauses between: ten megabytes copied into fresh memory at once
 * hold the page for a long moment on a busy machine.
 */
async function joinedBytes(pieces: ArrayBuffer[], pool: BufferPool): Promise<Uint8Array> {
  const size = pieces.reduce((n, p) => n + p.byteLength, 0);
  const out = pool.bytes(size).subarray(0, size);
  let at = 0;
  let until = performance.now() + JOIN_SLICE_MS;
  for (const p of pieces) {
    out.set(new Uint8Array(p), at);
    at += p.byteLength;
    if (performance.now() > until) {
      await pause();
      until = performance.now() + JOIN_SLICE_MS;
    }
  }
  return out;
}
const JOIN_SLICE_MS = 6;

/**
 * The document to keep: a big one as its UTF-8 bytes (`take` gives them: see
 * `takeBytes`), or null when it is too big to keep.
 */
async function keptText(doc: Text, take: (doc: Text) => Promise<Uint8Array>): Promise<string | Uint8Array | null> {
  if (doc.length > KEEP_LIMIT) return null;
  if (doc.length <= WORKER_THRESHOLD) return doc.toString();
  const bytes = await take(doc);
  return bytes.length > KEEP_LIMIT ? null : bytes;
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // storage refused or full: the input lasts for this window only
  }
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return t("{0} 字节", bytes);
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

const JSON_FILTER = { name: "JSON", extensions: ["json"] };
const YAML_FILTER = { name: "YAML", extensions: ["yaml", "yml"] };

interface Checked {
  version: number;
  analysis: Analysis;
}

/** An error's own words (a native text, or a library's message). */
function rawText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e);
}

function docSource(doc: Text): Source {
  return { slice: (from, to) => doc.sliceString(from, to) };
}

interface Busy {
  /** Worded when drawn, so that it follows a change of language. */
  label: () => string;
  progress: number | null;
}

function legacyStorage(): Storage | null {
  try {
    return localStorage;
  } catch {
    return null;
  }
}

/** The page once the kept document is read (inside the desktop shell only). */
export default function JsonPage(props: ToolPageProps) {
  useLanguage();
  const [restored, setRestored] = useState<KeptDocument | null>(isDesktop() ? null : { mode: "auto", text: "" });
  useEffect(() => {
    if (restored) return;
    restoreDocument(loadKeptDocument, saveKeptDocument, legacyStorage()).then(setRestored, (e: unknown) => {
      // A file that cannot be read opens an empty editor; it is replaced only once the
      // user writes something.
      const raw = rawText(e);
      toast(() => t("无法读取上次保留的文档"), "danger", raw);
      setRestored({ mode: "auto", text: "" });
    });
  }, []);
  if (!restored) {
    return (
      <div class="tool-page jy-page">
        <header class="tool-toolbar jy-toolbar">
          <ToolTitle tool={props.tool} />
          <div class="tool-toolbar-actions">{props.actions}</div>
        </header>
        <ToolLoading reading={t("正在读取上次的文档…")} failure={null} onRetry={() => {}} />
      </div>
    );
  }
  return <JsonEditorPage {...props} restored={restored} />;
}

function JsonEditorPage({ tool, actions, restored }: ToolPageProps & { restored: KeptDocument }) {
  useLanguage();
  const initial = restored.text;
  const [mode, setModeState] = useState<Mode>(restored.mode);
  const [indent, setIndentState] = useState<Indent>(() => {
    const i = stored(INDENT_KEY);
    return i === "4" || i === "tab" ? i : "2";
  });
  const [detected, setDetected] = useState<Syntax>(() => detectSyntax(initial));
  const [checked, setChecked] = useState<Checked | null>(null);
  // The last document that was valid: the tree stays while the text is being fixed.
  const [good, setGood] = useState<{ tree: Tree; source: Source; version: number } | null>(null);
  const [checking, setChecking] = useState<Busy | null>(null);
  const [busy, setBusy] = useState<Busy | null>(null);
  const [notes, setNotes] = useState<Note[]>([]);
  const [showProblems, setShowProblems] = useState(false);
  const [showRaw, setShowRaw] = useState(false);
  const [selected, setSelected] = useState(-1);
  const [version, setVersion] = useState(0);
  const [fileName, setFileName] = useState<string | null>(null);
  const [big, setBig] = useState(initial.length > WORKER_THRESHOLD);
  const view = useRef<EditorView | null>(null);
  const filterRef = useRef<HTMLInputElement | null>(null);
  const versionRef = useRef(0);
  const memo = useRef<YamlMemo | null>(null);
  // The checker and the actions each have a worker, and share the buffers they keep.
  const spares = useRef(new BufferPool()).current;
  const checker = useRef(new JobRunner(spares));
  const worker = useRef(new JobRunner(spares));
  const checkTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const treeStarted = useRef<number | null>(null);
  // The text is the one a file was opened from or saved to (no change since).
  const onDisk = useRef(false);
  // Too big to keep, and in no file: closing the window would lose it.
  const [unkept, setUnkept] = useState(false);
  // Why the last save of the document failed; closing would lose the changes since.
  const [keepFailure, setKeepFailure] = useState<string | null>(null);
  const [confirmClose, setConfirmClose] = useState(false);

  const syntax: Syntax = mode === "auto" ? detected : mode;
  const modeRef = useRef(mode);
  modeRef.current = mode;

  const setMode = (m: Mode) => {
    modeRef.current = m;
    setModeState(m);
    keeper.current?.changed();
  };
  const setIndent = (i: Indent) => {
    setIndentState(i);
    store(INDENT_KEY, i);
  };


  // ---- Checking as the user types

  const check = async () => {
    const v = view.current;
    if (!v) return;
    const doc = v.state.doc;
    const at = versionRef.current;
    const kind = modeRef.current;
    const big = doc.length > WORKER_THRESHOLD;
    const started = performance.now();
    const checkingLabel = () => t("正在检查…");
    if (big) setChecking({ label: checkingLabel, progress: 0 });
    const body = await jobInput(doc, checker.current);
    if (versionRef.current !== at) return;
    checker.current
      .run({ op: "analyse", text: body.text, syntax: kind }, (p) => setChecking({ label: checkingLabel, progress: p }), body.returned)
      .then((r) => showCheck(r, at, doc, kind, started), checkFailed);
  };

  /** Shows the result of a check of `doc`, the text of version `at`, unless it changed since. */
  const showCheck = (r: JobResult, at: number, doc: Text, kind: Mode, started: number) => {
    if (r.op !== "analyse" || versionRef.current !== at) return;
    const a = r.analysis;
    // Timings for the benchmark (and the browser's profiler).
    performance.measure("kavo-json:check", { start: started, end: performance.now() });
    treeStarted.current = a.tree ? performance.now() : null;
    if (kind === "auto") setDetected(a.syntax);
    setChecked({ version: at, analysis: a });
    if (a.tree) setGood({ tree: a.tree, source: docSource(doc), version: at });
    else if (!a.error) setGood(null);
    const cur = view.current;
    if (cur) showMarks(cur, { error: a.error, warnings: a.warnings });
    setChecking(null);
  };
  const checkFailed = (e: unknown) => {
    if (!(e instanceof Cancelled)) toast(() => t("检查失败"), "danger", rawText(e));
    setChecking(null);
  };

  /**
   * The check of a big action's result, started in the checker's worker while the page
   * builds the editor's document from the same bytes: the change that writes the result
   * takes it instead of reading the new text back out of the editor to check it again.
   */
  const resultCheck = useRef<{ at: number; kind: Mode; started: number; run: Promise<JobResult> } | null>(null);

  /** `now`: the change was a paste or a file read in, not typing that may go on. */
  const scheduleCheck = (now = false) => {
    if (checkTimer.current) clearTimeout(checkTimer.current);
    const len = view.current?.state.doc.length ?? 0;
    checkTimer.current = setTimeout(() => void check(), now ? 0 : len > WORKER_THRESHOLD ? 400 : len > 100_000 ? 200 : 80);
  };

  // Keeps the document for the next opening in the tool's file: a moment after the last
  // change, and at once when the window goes. A document too big to keep replaces the
  // kept one with an empty text: the last kept input would otherwise come back in its
  // place, which nobody asked for.
  const keeper = useRef<DocumentKeeper | null>(null);
  // The current big document's bytes when the page has them anyway (the file it was
  // opened from, an action's result, or bytes a job or the save had and gave back), so
  // that they need not be read out of the editor again.
  const knownBytes = useRef<DocBytes | null>(null);
  const know = (known: DocBytes | null) => {
    const before = knownBytes.current;
    if (before && before.bytes.buffer !== known?.bytes.buffer) spares.put(before.bytes.buffer as ArrayBuffer);
    knownBytes.current = known;
  };

  /**
   * The text of a big document as bytes to lend out (to a worker, which moves them):
   * the known ones, taken until they come back, or read out of the editor.
   */
  const takeBytes = async (doc: Text, pool?: BufferPool): Promise<Uint8Array> => {
    for (;;) {
      const known = knownBytes.current;
      if (known?.doc === doc) {
        knownBytes.current = null;
        return known.bytes;
      }
      // Bytes on their way (a file's pieces being joined, or the save's while a worker
      // writes them as JSON) come in a moment, where reading the text out of the editor
      // again takes the page's time for a long one.
      const coming = comingBytes.current;
      if (coming?.doc !== doc) break;
      await coming.back;
    }
    reading.current++;
    try {
      return await readDocBytes(doc, pool);
    } finally {
      reading.current--;
    }
  };
  // Reads of the editor's text into bytes that are running (for a check, an action or the save).
  const reading = useRef(0);
  // The document whose bytes are on their way to be its known ones, until they are there
  // (or will not come).
  const comingBytes = useRef<{ doc: Text; back: Promise<void>; release: () => void } | null>(null);
  const expectBytes = (doc: Text) => {
    let release = () => {};
    const back = new Promise<void>((resolve) => (release = resolve));
    const coming = {
      doc,
      back,
      release: () => {
        if (comingBytes.current === coming) comingBytes.current = null;
        release();
      },
    };
    comingBytes.current = coming;
    return coming;
  };

  /** Where lent bytes of `doc` come back: its known bytes while it is the editor's document. */
  const lentBack = (doc: Text, bytes: Uint8Array) => {
    const { byteOffset, length } = bytes;
    return (buffer: ArrayBuffer) => {
      if (view.current?.state.doc === doc && knownBytes.current?.doc !== doc) know({ doc, bytes: new Uint8Array(buffer, byteOffset, length) });
      else spares.put(buffer);
    };
  };

  /**
   * A document's text for a job: bytes to move to the worker (with where they come
   * back), or a string for the page.
   */
  const jobInput = async (doc: Text, runner: JobRunner): Promise<{ text: Input; returned?: (buffer: ArrayBuffer) => void }> => {
    if (doc.length <= WORKER_THRESHOLD) return { text: doc.toString() };
    const bytes = await takeBytes(doc, runner.spares);
    return { text: bytes, returned: lentBack(doc, bytes) };
  };
  // The save's bytes on their way back.
  const savesBytes = useRef<{ release: () => void } | null>(null);
  // An action is running (its job, or the new text going into the editor).
  const acting = useRef(false);
  if (!keeper.current && isDesktop()) {
    keeper.current = new DocumentKeeper(
      {
        read: async () => {
          const doc = view.current?.state.doc;
          const text = doc ? await keptText(doc, takeBytes) : "";
          setUnkept(text === null && !onDisk.current);
          if (doc && text instanceof Uint8Array) {
            const back = lentBack(doc, text);
            const coming = expectBytes(doc);
            savesBytes.current = coming;
            const returned = (bytes: Uint8Array) => {
              back(bytes.buffer as ArrayBuffer);
              coming.release();
            };
            return { mode: modeRef.current, text, returned };
          }
          return { mode: modeRef.current, text: text ?? "" };
        },
        write: async (kept) => {
          try {
            await saveKeptDocument(kept);
          } finally {
            // A save that failed before it gave the bytes back keeps no one waiting.
            savesBytes.current?.release();
            savesBytes.current = null;
          }
        },
        // Sending a big document out takes the page's time in slices: not while an
        // action reads the text out or builds the editor's new one, which need that time
        // too, nor while a check reads or has the document's bytes (they come back with
        // it), which the save can then take instead of reading them again.
        quiet: () => !acting.current && !checker.current.busy && reading.current === 0,
      },
      setKeepFailure,
    );
  }
  const keepNow = () => void keeper.current?.flush().catch(() => {});
  const keepInput = () => keeper.current?.changed();
  useEffect(() => {
    const onHide = () => keepNow();
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      onHide();
      keeper.current?.dispose();
    };
  }, []);

  /** `converted`: the change is a conversion writing its result; `pasted`: a paste or a file read in. */
  const changed = (converted: boolean, pasted: boolean) => {
    versionRef.current++;
    setVersion(versionRef.current);
    // Comments kept from a YAML document and the notes of its conversion belong to the
    // text the conversion wrote: any other change (a paste, an open, typing, undo) ends
    // them, or they would be written into a document they never belonged to.
    if (!converted) {
      memo.current = null;
      setNotes([]);
    }
    onDisk.current = false;
    const v = view.current;
    // Bytes of a text no longer in the editor go back to the spares at once.
    if (knownBytes.current && knownBytes.current.doc !== v?.state.doc) know(null);
    if (v) {
      const isBig = v.state.doc.length > WORKER_THRESHOLD;
      setBig(isBig);
      // The workers load while the check waits for typing to pause.
      if (isBig) {
        checker.current.warm();
        worker.current.warm();
      }
    }
    if (checked || good) setSelected(-1);
    const ready = resultCheck.current;
    resultCheck.current = null;
    if (ready && ready.at === versionRef.current - 1 && v) {
      if (checkTimer.current) clearTimeout(checkTimer.current);
      const at = versionRef.current;
      const doc = v.state.doc;
      setChecking({ label: () => t("正在检查…"), progress: null });
      ready.run.then(
        (r) => showCheck(r, at, doc, ready.kind, ready.started),
        (e) => {
          // Ended by a check of the text before (its timer ran out during the action):
          // this text still needs one.
          if (e instanceof Cancelled && versionRef.current === at) scheduleCheck();
          else checkFailed(e);
        },
      );
    } else {
      checker.current.cancel();
      scheduleCheck(pasted);
    }
    keepInput();
  };

  useEffect(() => {
    return () => {
      checker.current.dispose();
      worker.current.dispose();
      if (checkTimer.current) clearTimeout(checkTimer.current);
    };
  }, []);
  // A syntax chosen by hand means a new check (in automatic mode the check decides it).
  // A conversion that sets it has its result checked already.
  const modeChecked = useRef(false);
  useEffect(() => {
    if (modeChecked.current) {
      modeChecked.current = false;
      return;
    }
    checker.current.cancel();
    scheduleCheck();
  }, [mode]);

  // A tree that is no longer shown leaves its arrays for the next one.
  useEffect(() => {
    const tree = good?.tree;
    return () => {
      if (tree) for (const b of treeBuffers(tree)) spares.put(b);
    };
  }, [good]);

  const current = checked && checked.version === version ? checked : null;
  const analysis = current?.analysis ?? null;
  const treeIsCurrent = good !== null && good.version === version;

  // ---- The tree and the editor in step

  const onCursor = (pos: number) => {
    if (good && good.version === versionRef.current) setSelected(nodeAt(good.tree, pos));
  };
  const selectNode = (i: number, focusEditor: boolean) => {
    setSelected(i);
    const v = view.current;
    if (!good || !v || good.version !== versionRef.current) return;
    selectRange(v, spanStart(good.tree, i), good.tree.end[i]!, focusEditor);
  };
  const goTo = (p: Problem) => {
    const v = view.current;
    if (!v) return;
    selectRange(v, p.from, p.from, true);
  };

  // ---- Format and convert

  /**
   * Runs a job on the editor's text and hands its result to `apply` with the new text
   * as an editor document, unless the text changed meanwhile.
   */
  const runAction = async (
    label: () => string,
    job: (text: Input) => Job,
    /** The syntax the result is checked in. */
    resultKind: () => Mode,
    apply: (r: JobResult & { op: "format" | "convert" }, doc: Text) => void,
  ) => {
    const v = view.current;
    if (busy || !v) return;
    const at = versionRef.current;
    const started = performance.now();
    const big = v.state.doc.length > WORKER_THRESHOLD;
    setBusy({ label, progress: big ? 0 : null });
    acting.current = true;
    try {
      const source = v.state.doc;
      // Nothing to do on white space only.
      if (!/\S/.test(source.sliceString(0, 4096)) && !/\S/.test(source.toString())) return;
      const input = await jobInput(source, worker.current);
      // A worker's result comes with a copy of its bytes to check.
      const request: Job = { ...job(input.text), ...(typeof input.text === "string" ? {} : { twin: true as const }) };
      // Formatting valid JSON gives the check of its result with it, unless the result
      // is to be read as YAML.
      if (request.op === "format" && request.syntax === "json" && typeof input.text !== "string" && resultKind() !== "yaml") request.checked = true;
      const r = await worker.current.run(request, (p) => setBusy({ label, progress: p }), input.returned);
      if (r.op === "failed") {
        const error = r.error;
        toast(() => t("无法完成：{0}", problemText(error)), "danger", error.raw);
        if (versionRef.current === at && (r.error.from || r.error.line > 1)) goTo(r.error);
        return;
      }
      if (r.op !== "format" && r.op !== "convert") return;
      let check: typeof resultCheck.current = null;
      if (r.op === "format" && r.analysis && typeof r.text !== "string") {
        // A check of the text before has nothing left to show.
        checker.current.cancel();
        const result: JobResult = { op: "analyse", analysis: r.analysis };
        check = { at, kind: resultKind(), started: performance.now(), run: Promise.resolve(result) };
      } else if (typeof r.text !== "string" && !(r.op === "format" && r.same)) {
        // The checker gets its own copy (the worker's, when it made one): the page reads
        // these bytes meanwhile.
        let copy = r.twin;
        if (!copy) {
          copy = spares.bytes(r.text.length).subarray(0, r.text.length);
          copy.set(r.text);
        }
        const kind = resultKind();
        const run = checker.current.run({ op: "analyse", text: copy, syntax: kind });
        // Ended by any change that comes first; that change is checked on its own.
        run.catch(() => {});
        check = { at, kind, started: performance.now(), run };
      }
      const doc = await toDoc(r.text);
      const bytes = typeof r.text !== "string" ? r.text : null;
      if (versionRef.current !== at) {
        if (bytes) spares.put(bytes.buffer as ArrayBuffer);
        toast(() => t("文档在处理期间改动了，结果没有写入"), "warning");
        return;
      }
      resultCheck.current = check;
      try {
        apply(r, doc);
      } finally {
        resultCheck.current = null;
      }
      // The result's bytes are the new document's, for its save, unless the editor
      // wrote its line breaks differently ("\r" in the text).
      if (bytes && versionRef.current === at + 1 && bytes.indexOf(13) < 0 && keeper.current) know({ doc: v.state.doc, bytes });
      else if (bytes) spares.put(bytes.buffer as ArrayBuffer);
      performance.measure(`kavo-json:${request.op}`, { start: started, end: performance.now() });
    } catch (e) {
      if (!(e instanceof Cancelled)) toast(() => t("处理失败"), "danger", rawText(e));
    } finally {
      acting.current = false;
      setBusy(null);
    }
  };

  const format = (how: "format" | "minify" | "sort") => {
    if (syntax === "yaml" && how === "minify") {
      toast(() => t("压缩只适用于 JSON"), "info");
      return;
    }
    const label = () => (how === "minify" ? t("正在压缩…") : how === "sort" ? t("正在排序键…") : t("正在格式化…"));
    void runAction(
      label,
      (body) => ({ op: "format", text: body, syntax, indent, minify: how === "minify", sortKeys: how === "sort" }),
      () => modeRef.current,
      (r, doc) => {
        const v = view.current;
        if (!v) return;
        if (r.op === "format" && r.same) toast(() => t("已经是这个格式"), "info");
        else replaceText(v, doc, how === "minify" ? "minify" : "format");
      },
    );
  };

  const convert = () => {
    const to: Syntax = syntax === "json" ? "yaml" : "json";
    const from = syntax;
    void runAction(
      () => (to === "yaml" ? t("正在转为 YAML…") : t("正在转为 JSON…")),
      (body) => ({ op: "convert", text: body, from, indent, memo: from === "json" ? memo.current : null }),
      () => (modeRef.current === "auto" ? "auto" : to),
      (r, doc) => {
        const v = view.current;
        if (!v || r.op !== "convert") return;
        memo.current = r.memo;
        setNotes(r.notes);
        if (r.notes.length) setShowProblems(true);
        if (mode !== "auto") {
          modeChecked.current = resultCheck.current !== null;
          setMode(to);
        }
        setDetected(to);
        replaceText(v, doc, "convert");
        if (fileName) setFileName(fileName.replace(/\.(json|ya?ml)$/i, to === "yaml" ? ".yaml" : ".json"));
      },
    );
  };

  // ---- Files

  /** `utf8`: the file's bytes in pieces, when the page has them. */
  const load = (body: string, name: string | null, utf8: ArrayBuffer[] | null = null) => {
    const v = view.current;
    if (!v) return;
    memo.current = null;
    setNotes([]);
    setFileName(name);
    const ext = name?.split(".").pop()?.toLowerCase();
    const kind = mode !== "auto" && ext ? (ext === "json" ? "json" : ext === "yaml" || ext === "yml" ? "yaml" : mode) : mode;
    if (kind !== mode) setMode(kind);
    // A change of syntax checks the text again after it is in the editor: then it is
    // checked only then, as any.
    if (utf8 && kind === mode && body.length > WORKER_THRESHOLD) {
      void loadChecked(v, body, name, utf8, kind);
      return;
    }
    void toDoc(body).then(async (doc) => {
      replaceText(v, doc, "input.file");
      const opened = v.state.doc;
      onDisk.current = name !== null;
      v.focus();
      if (utf8 && keeper.current && opened.length > WORKER_THRESHOLD) {
        const coming = expectBytes(opened);
        try {
          const bytes = await joinedBytes(utf8, spares);
          // The editor writes "\r\n" and "\r" as "\n": then the file's bytes are not its text's.
          if (view.current?.state.doc === opened && bytes.indexOf(13) < 0) know({ doc: opened, bytes });
          else spares.put(bytes.buffer as ArrayBuffer);
        } finally {
          coming.release();
        }
        // Kept a moment after the change, as any: now, it would take the bytes the
        // document's first check needs, and read them out of the editor again.
        return;
      }
      keepNow();
    });
  };

  /**
   * A big file read in pieces: its bytes joined are checked in the checker's worker while
   * the page builds the editor's document from its text, and come back as the document's
   * known bytes.
   */
  const loadChecked = async (v: EditorView, body: string, name: string | null, utf8: ArrayBuffer[], kind: Mode) => {
    const bytes = await joinedBytes(utf8, spares);
    // The editor writes "\r\n" and "\r" as "\n": then the file's bytes are not its text's,
    // nor are the places of their tree the editor's.
    const plain = bytes.indexOf(13) < 0;
    let check: typeof resultCheck.current = null;
    let back: ArrayBuffer | null = null;
    let coming: ReturnType<typeof expectBytes> | null = null;
    let opened: Text | null = null;
    let settled = false;
    const { byteOffset, length } = bytes;
    const returned = (buffer: ArrayBuffer) => {
      if (opened && view.current?.state.doc === opened && keeper.current) know({ doc: opened, bytes: new Uint8Array(buffer, byteOffset, length) });
      else if (opened) spares.put(buffer);
      else back = buffer;
    };
    if (plain) {
      checker.current.cancel();
      const started = performance.now();
      const run = checker.current.run({ op: "analyse", text: bytes, syntax: kind }, () => {}, returned);
      // Ended by any change that comes first; that change is checked on its own.
      run
        .catch(() => {})
        .finally(() => {
          settled = true;
          coming?.release();
        });
      check = { at: versionRef.current, kind, started, run };
    } else spares.put(bytes.buffer as ArrayBuffer);
    const doc = await toDoc(body);
    if (check) check.at = versionRef.current;
    resultCheck.current = check;
    try {
      replaceText(v, doc, "input.file");
    } finally {
      resultCheck.current = null;
    }
    opened = v.state.doc;
    onDisk.current = name !== null;
    v.focus();
    if (back) returned(back);
    else if (check && !settled) coming = expectBytes(opened);
    // Kept a moment after the change, as any: now, it would take the bytes the
    // document's first check needs, and read them out of the editor again.
  };

  const open = async () => {
    try {
      const [path] = await openFilesDialog({ title: t("打开 JSON 或 YAML 文件"), filters: [JSON_FILTER, YAML_FILTER] });
      if (!path) return;
      // In pieces: one answer of megabytes would hold the page while it arrives.
      const { text, utf8 } = await readTextFileInPieces(path);
      load(text, path.split("/").pop() ?? path, utf8);
    } catch (e) {
      const raw = rawText(e);
      toast(() => t("无法打开文件：{0}", t(fileCallSummary(raw))), "danger", raw);
    }
  };

  /** True once the text is in a file. */
  const save = async (): Promise<boolean> => {
    const v = view.current;
    if (!v) return false;
    const at = versionRef.current;
    const body = await readDoc(v.state.doc);
    const suggested = fileName ?? (syntax === "yaml" ? "document.yaml" : "document.json");
    try {
      const path = await saveFileDialog({
        title: t("保存文件"),
        suggestedName: suggested,
        filters: syntax === "yaml" ? [YAML_FILTER, JSON_FILTER] : [JSON_FILTER, YAML_FILTER],
      });
      if (!path) return false;
      await writeTextFile(path, body);
      const name = path.split("/").pop() ?? path;
      setFileName(name);
      if (versionRef.current === at) {
        onDisk.current = true;
        setUnkept(false);
      }
      toast(() => t("已保存 {0}", name), "success");
      return true;
    } catch (e) {
      const raw = rawText(e);
      toast(() => t("保存失败：{0}", t(fileCallSummary(raw))), "danger", raw);
      return false;
    }
  };

  // Closing keeps the last changes first, and asks when the text would be lost: too big
  // to keep and in no file, or the save failed.
  const beforeClose = useRef((_e: Event) => {});
  beforeClose.current = (e: Event) => {
    const v = view.current;
    const k = keeper.current;
    if (!v) return;
    if (!onDisk.current && tooBigToKeep(v.state.doc)) {
      e.preventDefault();
      setConfirmClose(true);
      return;
    }
    if (!k?.pending && !k?.failure) return;
    e.preventDefault();
    k.flush().then(
      () => closeToolWindow(),
      () => setConfirmClose(true),
    );
  };
  useEffect(() => {
    const on = (e: Event) => beforeClose.current(e);
    window.addEventListener(BEFORE_CLOSE, on);
    return () => window.removeEventListener(BEFORE_CLOSE, on);
  }, []);

  const dropFile = (file: File) => {
    void file.text().then(
      (body) => load(body, file.name),
      () => toast(() => t("无法读取 {0}", file.name), "danger"),
    );
  };

  // Files dropped anywhere in the window open, instead of the window navigating to them.
  const dropRef = useRef(dropFile);
  dropRef.current = dropFile;
  useEffect(() => {
    const on = (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes("Files") || e.defaultPrevented) return;
      e.preventDefault();
      const file = e.type === "drop" ? e.dataTransfer.files[0] : undefined;
      if (file) dropRef.current(file);
    };
    window.addEventListener("dragover", on);
    window.addEventListener("drop", on);
    return () => {
      window.removeEventListener("dragover", on);
      window.removeEventListener("drop", on);
    };
  }, []);

  // ---- Keys

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (document.querySelector("dialog[open]")) return;
    const mod = e.ctrlKey || e.metaKey;
    if (e.shiftKey && e.altKey && !mod) {
      const action = { KeyF: () => format("format"), KeyM: () => format("minify"), KeyS: () => format("sort"), KeyC: convert }[e.code];
      if (!action) return;
      e.preventDefault();
      action();
    } else if (mod && e.shiftKey && !e.altKey && e.code === "KeyF") {
      e.preventDefault();
      filterRef.current?.focus();
      filterRef.current?.select();
    } else if (mod && !e.shiftKey && !e.altKey && (e.code === "KeyO" || e.code === "KeyS")) {
      e.preventDefault();
      void (e.code === "KeyO" ? open() : save());
    } else if (e.key === "Escape" && (busy || checking)) {
      e.preventDefault();
      cancel();
    }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  const cancel = () => {
    worker.current.cancel();
    checker.current.cancel();
    setBusy(null);
    setChecking(null);
  };

  // ---- The page

  const error = analysis?.error ?? null;
  const warnings = analysis?.warnings ?? [];
  const empty = version === checked?.version && !analysis?.tree && !error;
  const target = syntax === "json" ? "YAML" : "JSON";
  const disabled = !!busy;
  const stats = analysis?.stats;
  const problemsOpen = showProblems && (warnings.length > 0 || notes.length > 0);

  const statusText = (() => {
    if (!analysis || !stats) return null;
    const root = analysis.tree ? kindName(analysis.tree.kind[0]!) : "";
    const parts = [
      analysis.documents > 1 ? t("{0} 个文档", analysis.documents) : root,
      sizeText(analysis.bytes),
      t("{0} 个对象", stats.objects),
      t("{0} 个数组", stats.arrays),
      t("{0} 个键", stats.keys),
      t("深度 {0}", stats.depth),
    ];
    return parts.join(" · ");
  })();

  return (
    <div class="tool-page jy-page">
      <header class="tool-toolbar jy-toolbar">
        <ToolTitle tool={tool} />
        <div class="jy-toolbar-group" role="toolbar" aria-label={t("文件")}>
          <IconButton label={t("打开")} title={t("打开 JSON 或 YAML 文件") + " (Ctrl+O)"} icon={<FolderOpen size={16} />} onClick={() => void open()} />
          <IconButton label={t("保存到文件")} title={t("保存到文件") + " (Ctrl+S)"} icon={<Save size={16} />} onClick={() => void save()} />
        </div>
        <SegmentedControl
          label={t("语法")}
          value={mode}
          onChange={setMode}
          options={[
            { value: "auto", label: mode === "auto" ? t("自动（{0}）", detected === "json" ? "JSON" : "YAML") : t("自动") },
            { value: "json", label: "JSON" },
            { value: "yaml", label: "YAML" },
          ]}
        />
        <div class="jy-toolbar-group" role="toolbar" aria-label={t("格式化")}>
          <SegmentedControl
            label={t("缩进")}
            value={indent}
            onChange={setIndent}
            options={[
              { value: "2", label: t("2 空格") },
              { value: "4", label: t("4 空格") },
              { value: "tab", label: t("制表符") },
            ]}
          />
          <Button size="sm" icon={<Braces size={14} />} title={t("格式化") + " (Shift+Alt+F)"} disabled={disabled} onClick={() => format("format")}>
            {t("格式化")}
          </Button>
          <Button
            size="sm"
            icon={<Minimize2 size={14} />}
            title={syntax === "yaml" ? t("压缩只适用于 JSON") : t("压缩") + " (Shift+Alt+M)"}
            disabled={disabled || syntax === "yaml"}
            onClick={() => format("minify")}
          >
            {t("压缩")}
          </Button>
          <Button size="sm" icon={<ArrowDownAZ size={14} />} title={t("按键名排序（递归）") + " (Shift+Alt+S)"} disabled={disabled} onClick={() => format("sort")}>
            {t("排序键")}
          </Button>
          <Button size="sm" variant="primary" icon={<ArrowLeftRight size={14} />} title={t("转为 {0}", target) + " (Shift+Alt+C)"} disabled={disabled} onClick={convert}>
            {t("转为 {0}", target)}
          </Button>
        </div>
        <div class="tool-toolbar-actions">{actions}</div>
      </header>

      {(busy || (checking && checking.progress !== null)) && (
        <div class="jy-busy" role="status">
          <Spinner size={14} />
          <span>{(busy ?? checking)!.label()}</span>
          {(busy ?? checking)!.progress !== null && (
            <>
              <progress max={1} value={(busy ?? checking)!.progress ?? 0} aria-label={t("进度")} />
              <span class="jy-busy-pct">{Math.round(((busy ?? checking)!.progress ?? 0) * 100)}%</span>
            </>
          )}
          <Button size="sm" variant="ghost" icon={<X size={14} />} title={t("取消") + " (Esc)"} onClick={cancel}>
            {t("取消")}
          </Button>
        </div>
      )}

      <div class="jy-body">
        <main class="jy-main">
          <div class="jy-editor-wrap">
            <DocEditor initial={initial} syntax={syntax} plainAbove={WORKER_THRESHOLD} onChange={changed} onCursor={onCursor} onDropFile={dropFile} viewRef={view} />
          </div>
          {problemsOpen && (
            <section class="jy-problems" aria-label={t("提示")}>
              <div class="jy-problems-head">
                <span>{t("提示")}</span>
                <IconButton size="sm" label={t("关闭提示")} icon={<X size={13} />} onClick={() => setShowProblems(false)} />
              </div>
              <ul>
                {warnings.map((w) => (
                  <li key={`w${w.from}`}>
                    <button type="button" class="jy-problem is-warning" onClick={() => goTo(w)}>
                      <TriangleAlert size={13} aria-hidden="true" />
                      <span class="jy-problem-at">{t("第 {0} 行", w.line)}</span>
                      {problemText(w)}
                    </button>
                  </li>
                ))}
                {notes.map((n, i) => (
                  <li key={`n${i}`} class="jy-note">
                    {noteText(n)}
                  </li>
                ))}
              </ul>
            </section>
          )}
          <footer class={`jy-status${error ? " is-error" : ""}`}>
            <span class="jy-status-syntax">{syntax === "json" ? "JSON" : "YAML"}</span>
            {checking && checking.progress === null ? (
              <span class="jy-status-main" role="status">
                <Spinner size={12} /> {t("正在检查…")}
              </span>
            ) : error ? (
              <span class="jy-status-main" role="alert">
                <button type="button" class="jy-error" title={t("跳到出错的位置")} onClick={() => goTo(error)}>
                  {t("第 {0} 行，第 {1} 列：{2}", error.line, error.col, problemText(error))}
                </button>
                {error.raw && (
                  <button type="button" class="jy-raw-toggle" aria-expanded={showRaw} onClick={() => setShowRaw(!showRaw)}>
                    {t("原始信息")}
                  </button>
                )}
                {showRaw && error.raw && <span class="jy-raw">{error.raw.split("\n")[0]}</span>}
              </span>
            ) : empty ? (
              <span class="jy-status-main muted" role="status">
                {t("空文档")}
              </span>
            ) : analysis ? (
              <span class="jy-status-main" role="status">
                <span class="jy-ok">{syntax === "json" ? t("有效的 JSON") : t("有效的 YAML")}</span>
                {mode === "auto" && <span class="jy-detected">{t("自动识别")}</span>}
                {mode === "auto" && analysis.notJson && (
                  <button type="button" class="jy-not-json" title={t("跳到出错的位置")} onClick={() => goTo(analysis.notJson!)}>
                    {t("不是 JSON：第 {0} 行，第 {1} 列：{2}", analysis.notJson.line, analysis.notJson.col, problemText(analysis.notJson))}
                  </button>
                )}
                <span class="jy-stats">{statusText}</span>
              </span>
            ) : (
              <span class="jy-status-main muted" role="status" />
            )}
            {(warnings.length > 0 || notes.length > 0) && (
              <button type="button" class="jy-warn-toggle" aria-expanded={problemsOpen} onClick={() => setShowProblems(!problemsOpen)}>
                <TriangleAlert size={13} aria-hidden="true" />
                {warnings.length > 0 ? t("{0} 个重复键", warnings.length) : t("{0} 条转换说明", notes.length)}
              </button>
            )}
            {big && (
              <span class="jy-plain" title={t("大于 1 MB 的文档不做语法高亮和折叠，编辑器保持流畅")}>
                {t("大文档：无高亮")}
              </span>
            )}
            {unkept ? (
              <span class="jy-unkept" role="note">
                <TriangleAlert size={13} aria-hidden="true" />
                {t("超过 64 MB：关闭窗口后不会保留，请保存到文件")}
              </span>
            ) : (
              keepFailure !== null && (
                <span class="jy-unkept" role="note" title={keepFailure}>
                  <TriangleAlert size={13} aria-hidden="true" />
                  {t("文档未能保留，关闭窗口会丢失改动")}
                </span>
              )
            )}
            {fileName && <span class="jy-file" title={fileName}>{fileName}</span>}
          </footer>
        </main>
        <TreePane
          tree={good?.tree ?? null}
          source={good?.source ?? ""}
          selected={selected}
          onSelect={selectNode}
          onMessage={(say, ok) => toast(say, ok ? "success" : "danger")}
          onRendered={() => {
            if (treeStarted.current === null) return;
            performance.measure("kavo-json:tree", { start: treeStarted.current, end: performance.now() });
            treeStarted.current = null;
          }}
          stale={!!error && !treeIsCurrent}
          filterRef={filterRef}
        />
      </div>
      <Dialog
        open={confirmClose}
        title={t("关闭前保存文档？")}
        size="sm"
        onClose={() => setConfirmClose(false)}
        footer={
          <>
            <Button onClick={() => setConfirmClose(false)}>{t("取消")}</Button>
            <Button
              variant="danger"
              onClick={() => {
                setConfirmClose(false);
                closeToolWindow();
              }}
            >
              {t("不保存")}
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                setConfirmClose(false);
                void save().then((saved) => saved && closeToolWindow());
              }}
            >
              {t("保存到文件")}
            </Button>
          </>
        }
      >
        {unkept || keepFailure === null ? (
          <p>{t("这份文档超过 64 MB，关闭窗口后不会保留。")}</p>
        ) : (
          <>
            <p>{t("文档未能保留，关闭窗口会丢失改动。")}</p>
            <p class="jy-keep-failure">{keepFailure}</p>
          </>
        )}
      </Dialog>
    </div>
  );
}
