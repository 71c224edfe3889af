// The document editor: CodeMirror with JSON or YAML highlighting, folding, bracket
// matching, search and undo, and the marks of the last check (an error, duplicate keys).
// The editor owns the text: the page reads it from the view when it needs it, since a
// ten-megabyte document copied into page state on every key would stall typing.
import { useEffect, useRef } from "preact/hooks";
import { closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import { yaml } from "@codemirror/lang-yaml";
import { bracketMatching, foldGutter, foldKeymap, HighlightStyle, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, RangeSetBuilder, StateEffect, StateField, type Extension, type Text } from "@codemirror/state";
import {
  Decoration,
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
  placeholder as cmPlaceholder,
  type DecorationSet,
} from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { editorBaseTheme, editorPhrases, editorTabKeys, guardDeepNesting, shadowMount } from "../../components/codemirror";
import { t, useLanguage } from "../../i18n";
import type { Syntax } from "./engine";
import { toDoc } from "./doc-text";

const highlight = HighlightStyle.define([
  { tag: [tags.propertyName, tags.definition(tags.propertyName)], color: "var(--syn-key)" },
  { tag: [tags.string, tags.special(tags.string), tags.content], color: "var(--syn-string)" },
  { tag: [tags.number, tags.bool, tags.null, tags.atom, tags.keyword], color: "var(--syn-number)" },
  { tag: [tags.lineComment, tags.blockComment, tags.comment], color: "var(--text-faint)", fontStyle: "italic" },
  { tag: [tags.labelName, tags.typeName, tags.meta], color: "var(--syn-meta)" },
  { tag: [tags.punctuation, tags.bracket, tags.separator, tags.squareBracket, tags.brace], color: "var(--text-muted)" },
]);

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "13px", backgroundColor: "var(--surface)", color: "var(--text)" },
  ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: "1.55" },
  ".cm-content": { padding: "6px 0" },
  ".cm-gutters": { backgroundColor: "var(--surface-2)", color: "var(--text-faint)", borderRight: "1px solid var(--border)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--surface-hover)", color: "var(--text-muted)" },
  "&.cm-focused": { outline: "none" },
  "&.cm-focused .cm-matchingBracket": { backgroundColor: "var(--accent-soft)", outline: "1px solid var(--accent)" },
  ".cm-problem-error": { textDecoration: "underline wavy var(--danger)", textUnderlineOffset: "3px", backgroundColor: "var(--danger-soft)" },
  ".cm-problem-warning": { textDecoration: "underline wavy var(--warning)", textUnderlineOffset: "3px" },
  ".cm-problem-line": { backgroundColor: "var(--danger-soft)" },
  ".cm-problem-end": { display: "inline-block", width: "0.6em", height: "1.1em", verticalAlign: "text-bottom", backgroundColor: "var(--danger)", opacity: "0.5" },
});

const BIG_PASTE = 256 * 1024;

/** The places the last check marked. */
export interface Marks {
  error: { from: number; to: number } | null;
  warnings: { from: number; to: number }[];
}

const setMarks = StateEffect.define<Marks>();
const errorMark = Decoration.mark({ class: "cm-problem-error" });
const warningMark = Decoration.mark({ class: "cm-problem-warning" });
const errorLine = Decoration.line({ class: "cm-problem-line" });

function decorate(state: EditorState, marks: Marks): DecorationSet {
  const len = state.doc.length;
  const ranges: { from: number; to: number; deco: Decoration }[] = [];
  for (const w of marks.warnings) if (w.to <= len && w.from < w.to) ranges.push({ from: w.from, to: w.to, deco: warningMark });
  const e = marks.error;
  if (e && e.from <= len) {
    const line = state.doc.lineAt(e.from);
    ranges.push({ from: line.from, to: line.from, deco: errorLine });
    // An error at the very end (a missing bracket) has no character to underline: the
    // last one on its line stands in for it.
    const from = e.from < len ? e.from : Math.max(line.from, len - 1);
    const to = Math.min(len, Math.max(e.to, from + 1));
    if (from < to) ranges.push({ from, to, deco: errorMark });
  }
  ranges.sort((a, b) => a.from - b.from || (a.deco === errorLine ? -1 : 1));
  const builder = new RangeSetBuilder<Decoration>();
  for (const r of ranges) builder.add(r.from, r.to, r.deco);
  return builder.finish();
}

const marksField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    let next = deco.map(tr.changes);
    for (const e of tr.effects) if (e.is(setMarks)) next = decorate(tr.state, e.value);
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

/** Shows the marks of a check (of the text the view holds now). */
export function showMarks(view: EditorView, marks: Marks): void {
  view.dispatch({ effects: setMarks.of(marks) });
}

/** Replaces the whole text as one undoable step, the cursor at the start. */
export function replaceText(view: EditorView, text: string | Text, userEvent: string): void {
  view.dispatch({
    changes: { from: 0, to: view.state.doc.length, insert: text },
    selection: { anchor: 0 },
    userEvent,
    scrollIntoView: true,
  });
}

/** Selects [from, to) with the cursor at `from` and shows it. */
export function selectRange(view: EditorView, from: number, to: number, focus = false): void {
  const len = view.state.doc.length;
  view.dispatch({
    selection: { anchor: Math.min(to, len), head: Math.min(from, len) },
    effects: EditorView.scrollIntoView(Math.min(from, len), { y: "center" }),
  });
  if (focus) view.focus();
}

export interface DocEditorProps {
  initial: string;
  syntax: Syntax;
  /**
   * Documents longer than this have no syntax highlighting, folding or bracket
   * matching. CodeMirror's parser runs on the page's thread, and drawing the end of a
   * ten-megabyte document means parsing all of it.
   */
  plainAbove: number;
  /**
   * The text changed (read it from the view); `converted` when the change is the one
   * made by `replaceText` with the user event "convert", `pasted` when it is a paste or
   * a file read in (no typing that goes on).
   */
  onChange: (converted: boolean, pasted: boolean) => void;
  /** The cursor moved without a change of the text. */
  onCursor: (pos: number) => void;
  /** A file dropped onto the editor. */
  onDropFile: (file: File) => void;
  viewRef: { current: EditorView | null };
}

export function DocEditor({ initial, syntax, plainAbove, onChange, onCursor, onDropFile, viewRef }: DocEditorProps) {
  const lang = useLanguage();
  const host = useRef<HTMLDivElement>(null);
  const handlers = useRef({ onChange, onCursor, onDropFile });
  handlers.current = { onChange, onCursor, onDropFile };
  const language = useRef(new Compartment());
  const texts = useRef(new Compartment());

  const plain = useRef(initial.length > plainAbove);
  const syntaxNow = useRef(syntax);
  syntaxNow.current = syntax;
  // Bracket matching goes with the parser: without a syntax tree it scans a long line
  // character by character, which on a minified document is the whole text.
  const languageConfig = (): Extension => (plain.current ? [] : [guardDeepNesting(syntaxNow.current === "yaml" ? yaml() : json()), bracketMatching()]);
  const textConfig = (): Extension => [
    editorPhrases(),
    editorTabKeys(),
    EditorView.contentAttributes.of({ "aria-label": t("文档内容") }),
    cmPlaceholder(t("粘贴或输入 JSON / YAML，或把文件拖到这里")),
  ];

  useEffect(() => {
    const { root, parent } = shadowMount(host.current!);
    const v = new EditorView({
      root,
      parent,
      state: EditorState.create({
        doc: initial,
        extensions: [
          lineNumbers(),
          foldGutter(),
          highlightActiveLineGutter(),
          history(),
          drawSelection(),
          indentOnInput(),
          closeBrackets(),
          highlightActiveLine(),
          highlightSelectionMatches(),
          search({ top: true }),
          syntaxHighlighting(highlight),
          keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...historyKeymap, ...searchKeymap, ...foldKeymap, indentWithTab]),
          editorBaseTheme,
          theme,
          marksField,
          language.current.of(languageConfig()),
          // The parser goes or comes back in the very change that makes the document big
          // or small: a big paste is never parsed, not even for a moment.
          EditorState.transactionExtender.of((tr) => {
            if (!tr.docChanged || tr.newDoc.length > plainAbove === plain.current) return null;
            plain.current = !plain.current;
            return { effects: language.current.reconfigure(languageConfig()) };
          }),
          texts.current.of(textConfig()),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) {
              const by = (event: string) => u.transactions.some((tr) => tr.docChanged && tr.isUserEvent(event));
              handlers.current.onChange(by("convert"), by("input.paste") || by("input.file"));
            }
            else if (u.selectionSet) {
              // A cursor in a line's indentation means the entry the line holds.
              const head = u.state.selection.main.head;
              const line = u.state.doc.lineAt(head);
              const indent = /^\s*/.exec(line.text.slice(0, 200))![0].length;
              handlers.current.onCursor(head - line.from < indent ? line.from + indent : head);
            }
          }),
          EditorView.domEventHandlers({
            // A big paste is a whole document: the cursor goes to its start, where the
            // reader begins, and the editor need not parse megabytes to draw the end.
            // Its lines are split a slice at a time, as a file's are, so the page keeps
            // drawing; the paste lands where the selection was when it was made.
            paste(e, view) {
              const pasted = e.clipboardData?.getData("text/plain") ?? "";
              if (pasted.length < BIG_PASTE) return false;
              e.preventDefault();
              const start = view.state;
              const { from, to } = start.selection.main;
              void toDoc(pasted).then((text) => {
                if (view.state.doc !== start.doc) return;
                view.dispatch({ changes: { from, to, insert: text }, selection: { anchor: from }, userEvent: "input.paste", scrollIntoView: true });
              });
              return true;
            },
            drop(e) {
              const file = e.dataTransfer?.files[0];
              if (!file) return false;
              e.preventDefault();
              handlers.current.onDropFile(file);
              return true;
            },
          }),
        ],
      }),
    });
    viewRef.current = v;
    return () => {
      v.destroy();
      viewRef.current = null;
    };
  }, []);

  useEffect(() => {
    viewRef.current?.dispatch({ effects: language.current.reconfigure(languageConfig()) });
  }, [syntax]);

  useEffect(() => {
    viewRef.current?.dispatch({ effects: texts.current.reconfigure(textConfig()) });
  }, [lang]);

  return <div class="jy-editor" ref={host} />;
}
