// The Markdown source editor: CodeMirror with Markdown highlighting, soft wrapping,
// search, and the two writing modes of the account's preferences. Focus mode dims every
// paragraph but the one being written; typewriter mode keeps the cursor's line in the
// middle of the editor. Images pasted or dropped into it go to `onImages`.
import { useEffect, useRef } from "preact/hooks";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { markdown, markdownKeymap } from "@codemirror/lang-markdown";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, RangeSetBuilder, type ChangeSet, type Extension, type Text } from "@codemirror/state";
import {
  Decoration,
  drawSelection,
  EditorView,
  keymap,
  placeholder as cmPlaceholder,
  ViewPlugin,
  type DecorationSet,
  type ViewUpdate,
} from "@codemirror/view";
import { editorPhrases, editorTabKeys, guardDeepNesting, shadowMount } from "../../components/codemirror";
import { tags } from "@lezer/highlight";
import { t, useLanguage } from "../../i18n";

const highlight = HighlightStyle.define([
  { tag: tags.heading1, fontSize: "1.45em", fontWeight: "700" },
  { tag: tags.heading2, fontSize: "1.25em", fontWeight: "700" },
  { tag: [tags.heading3, tags.heading4, tags.heading5, tags.heading6], fontWeight: "700" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: [tags.link, tags.url], color: "var(--accent)" },
  { tag: tags.monospace, fontFamily: "var(--font-mono)", color: "var(--md-code)" },
  { tag: tags.quote, color: "var(--text-muted)" },
  { tag: [tags.processingInstruction, tags.meta, tags.contentSeparator], color: "var(--text-faint)" },
]);

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "14px", backgroundColor: "var(--surface)", color: "var(--text)" },
  ".cm-scroller": { fontFamily: "var(--font-ui)", lineHeight: "1.7" },
  ".cm-content": { padding: "24px 0", maxWidth: "820px", margin: "0 auto", caretColor: "var(--text)" },
  ".cm-line": { padding: "0 32px" },
  ".cm-cursor": { borderLeftColor: "var(--text)", borderLeftWidth: "2px" },
  "&.cm-focused": { outline: "none" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "var(--accent-soft) !important" },
  ".cm-selectionMatch": { backgroundColor: "var(--warning-soft)" },
  ".cm-searchMatch": { backgroundColor: "var(--warning-soft)", outline: "1px solid var(--warning)" },
  ".cm-panels": { backgroundColor: "var(--surface-2)", color: "var(--text)", borderColor: "var(--border)" },
  ".cm-textfield": { border: "1px solid var(--border-strong)", borderRadius: "4px", background: "var(--surface)", color: "var(--text)" },
  ".cm-button": { backgroundImage: "none", background: "var(--surface)", border: "1px solid var(--border-strong)", borderRadius: "4px", color: "var(--text)" },
  ".cm-placeholder": { color: "var(--text-faint)" },
  // Dimmed, yet still readable (4.5:1 for body text in every appearance).
  ".cm-dimmed": { opacity: "0.68", transition: "opacity 120ms" },
  "&.is-typewriter .cm-content": { paddingTop: "40vh", paddingBottom: "40vh" },
});

// Focus mode: the lines of the paragraph holding the cursor stay, all others dim.
const dimmed = Decoration.line({ class: "cm-dimmed" });
function paragraphDecorations(view: EditorView): DecorationSet {
  const { doc } = view.state;
  const here = doc.lineAt(view.state.selection.main.head).number;
  const blank = (n: number) => doc.line(n).text.trim() === "";
  let from = here;
  let to = here;
  if (!blank(here)) {
    while (from > 1 && !blank(from - 1)) from--;
    while (to < doc.lines && !blank(to + 1)) to++;
  }
  const builder = new RangeSetBuilder<Decoration>();
  for (const { from: a, to: b } of view.visibleRanges) {
    for (let pos = a; pos <= b; ) {
      const line = doc.lineAt(pos);
      if (line.number < from || line.number > to) builder.add(line.from, line.from, dimmed);
      pos = line.to + 1;
    }
  }
  return builder.finish();
}
const focusMode = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = paragraphDecorations(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.selectionSet || u.viewportChanged) this.decorations = paragraphDecorations(u.view);
    }
  },
  { decorations: (v) => v.decorations },
);

// Typewriter mode: every move of the cursor scrolls its line to the middle.
const typewriter: Extension = [
  EditorView.editorAttributes.of({ class: "is-typewriter" }),
  EditorState.transactionExtender.of((tr) =>
    tr.selection || tr.docChanged ? { effects: EditorView.scrollIntoView(tr.newSelection.main.head, { y: "center" }) } : null,
  ),
];

/** The source line (0-based, fractional) at the top of the editor. */
export function editorTopLine(view: EditorView): number {
  const height = view.scrollDOM.getBoundingClientRect().top - view.documentTop;
  const block = view.lineBlockAtHeight(Math.max(0, height));
  const line = view.state.doc.lineAt(block.from).number - 1;
  return line + (block.height > 0 ? Math.min(1, Math.max(0, (height - block.top) / block.height)) : 0);
}

/** Scrolls the editor so that source line `line` (0-based, fractional) is at its top. */
export function scrollEditorToLine(view: EditorView, line: number): void {
  const { doc } = view.state;
  const n = Math.min(doc.lines, Math.max(1, Math.floor(line) + 1));
  const block = view.lineBlockAt(doc.line(n).from);
  const offset = view.documentTop - view.scrollDOM.getBoundingClientRect().top + view.scrollDOM.scrollTop;
  view.scrollDOM.scrollTop = offset + block.top + (line - Math.floor(line)) * block.height;
}

function imageFiles(list: FileList | null | undefined): File[] {
  return [...(list ?? [])].filter((f) => f.type.startsWith("image/"));
}

/**
 * From this length a document opens as plain text: the Markdown syntax colours need the
 * text parsed from its start to the place shown, which for megabytes is seconds of work
 * on the page's thread, in slices that the typing would wait behind.
 */
export const PLAIN_TEXT_CHARS = 2 * 1024 * 1024;

export interface MarkdownEditorProps {
  /**
   * The text the editor starts with (a long one best as the editor's own document, built
   * beforehand: making it from one string of megabytes holds the page up). Later changes
   * of it are not applied: the page gives the editor a new key for a text from outside (a
   * reload, a move), since effects that push a value back would race with the typing that
   * produced it.
   */
  value: string | Text;
  /**
   * The text after each change, as CodeMirror holds it, and the change itself: turning a
   * long document into one string takes longer than a keystroke may, so the page does
   * that when it needs to.
   */
  onChange: (doc: Text, changes: ChangeSet) => void;
  /** The reader scrolled the editor; `line` (0-based, fractional) is at its top. */
  onScrolled?: (line: number) => void;
  /** Image files pasted or dropped; `at` is where their links go. */
  onImages: (files: File[], at: number) => void;
  focusMode: boolean;
  typewriterMode: boolean;
  viewRef: { current: EditorView | null };
}

export function MarkdownEditor({ value, onChange, onScrolled, onImages, focusMode: focus, typewriterMode, viewRef }: MarkdownEditorProps) {
  const lang = useLanguage();
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const handlers = useRef({ onChange, onImages, onScrolled });
  handlers.current = { onChange, onImages, onScrolled };
  const config = useRef(new Compartment());

  const dynamic = (): Extension => [
    editorPhrases(),
    editorTabKeys(),
    EditorView.contentAttributes.of({ "aria-label": t("Markdown 正文") }),
    cmPlaceholder(t("开始书写…")),
    focus ? focusMode : [],
    typewriterMode ? typewriter : [],
  ];

  useEffect(() => {
    // A shadow root: CodeMirror's styles go into a constructed style sheet there, which
    // the page's style policy allows.
    const { root, parent } = shadowMount(host.current!);
    const plain = value.length > PLAIN_TEXT_CHARS;
    const v = new EditorView({
      root,
      parent,
      state: EditorState.create({
        doc: value,
        extensions: [
          history(),
          drawSelection(),
          highlightSelectionMatches(),
          search({ top: true }),
          plain ? [] : [guardDeepNesting(markdown()), syntaxHighlighting(highlight)],
          EditorView.lineWrapping,
          keymap.of([...(plain ? [] : markdownKeymap), ...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
          theme,
          config.current.of(dynamic()),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) handlers.current.onChange(u.state.doc, u.changes);
          }),
          EditorView.domEventHandlers({
            paste(e, view) {
              const files = imageFiles(e.clipboardData?.files);
              if (!files.length) return false;
              e.preventDefault();
              handlers.current.onImages(files, view.state.selection.main.head);
              return true;
            },
            drop(e, view) {
              const files = imageFiles(e.dataTransfer?.files);
              if (!files.length) return false;
              e.preventDefault();
              const at = view.posAtCoords({ x: e.clientX, y: e.clientY }) ?? view.state.selection.main.head;
              handlers.current.onImages(files, at);
              return true;
            },
          }),
        ],
      }),
    });
    view.current = v;
    viewRef.current = v;
    let frame = 0;
    const scrolled = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => handlers.current.onScrolled?.(editorTopLine(v)));
    };
    v.scrollDOM.addEventListener("scroll", scrolled, { passive: true });
    return () => {
      cancelAnimationFrame(frame);
      v.scrollDOM.removeEventListener("scroll", scrolled);
      v.destroy();
      view.current = null;
      viewRef.current = null;
    };
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: config.current.reconfigure(dynamic()) });
  }, [lang, focus, typewriterMode]);

  return <div class="md-editor" ref={host} />;
}
