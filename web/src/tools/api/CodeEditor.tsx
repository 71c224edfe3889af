// CodeMirror for request bodies and the response viewer: JSON highlighting, folding,
// search (Ctrl+F), and texts in the interface language.
import { useEffect, useRef } from "preact/hooks";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import {
  bracketMatching,
  foldGutter,
  foldKeymap,
  HighlightStyle,
  indentOnInput,
  syntaxHighlighting,
} from "@codemirror/language";
import { highlightSelectionMatches, openSearchPanel, search, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, Prec, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, keymap, lineNumbers, placeholder as cmPlaceholder } from "@codemirror/view";
import { ownedText } from "../../components/owned-text";
import { tags } from "@lezer/highlight";
import { t, useLanguage } from "../../i18n";

// Colours come from the page's CSS variables, so one style serves light and dark.
const highlight = HighlightStyle.define([
  { tag: tags.propertyName, color: "var(--syn-key)" },
  { tag: tags.string, color: "var(--syn-string)" },
  { tag: [tags.number, tags.bool, tags.null], color: "var(--syn-number)" },
  { tag: [tags.punctuation, tags.bracket, tags.separator], color: "var(--text-muted)" },
]);

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "12.5px", backgroundColor: "var(--surface)", color: "var(--text)" },
  ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: "1.55" },
  ".cm-gutters": { backgroundColor: "var(--surface-2)", color: "var(--text-faint)", borderRight: "1px solid var(--border)" },
  ".cm-activeLine": { backgroundColor: "var(--surface-hover)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--surface-hover)" },
  ".cm-cursor": { borderLeftColor: "var(--text)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "var(--accent-soft) !important" },
  ".cm-selectionMatch": { backgroundColor: "var(--warning-soft)" },
  ".cm-searchMatch": { backgroundColor: "var(--warning-soft)", outline: "1px solid var(--warning)" },
  ".cm-searchMatch-selected": { backgroundColor: "var(--accent-soft)" },
  ".cm-panels": { backgroundColor: "var(--surface-2)", color: "var(--text)", borderColor: "var(--border)" },
  ".cm-panel input, .cm-panel button": { fontSize: "12px" },
  ".cm-textfield": { border: "1px solid var(--border-strong)", borderRadius: "4px", background: "var(--surface)", color: "var(--text)" },
  ".cm-button": { backgroundImage: "none", background: "var(--surface)", border: "1px solid var(--border-strong)", borderRadius: "4px", color: "var(--text)" },
  ".cm-foldPlaceholder": { background: "var(--accent-soft)", border: "none", color: "var(--accent)" },
  ".cm-placeholder": { color: "var(--text-faint)" },
});

function phrases(): Extension {
  return EditorState.phrases.of({
    Find: t("查找"),
    Replace: t("替换"),
    next: t("下一个"),
    previous: t("上一个"),
    all: t("全部"),
    "match case": t("区分大小写"),
    regexp: t("正则"),
    "by word": t("全词"),
    replace: t("替换"),
    "replace all": t("全部替换"),
    close: t("关闭"),
    "Folded lines": t("已折叠"),
    "Unfolded lines": t("已展开"),
    "folded code": t("折叠的代码"),
    unfold: t("展开"),
    "Fold line": t("折叠"),
    "Unfold line": t("展开"),
    "current match": t("当前匹配"),
    "on line": t("行"),
  });
}

export interface CodeEditorProps {
  value: string;
  onChange?: (value: string) => void;
  language: "json" | "text";
  readOnly?: boolean;
  /** The accessible name of the editing area. */
  label: string;
  placeholder?: string;
  /** Receives the view, e.g. to open the search panel. */
  viewRef?: { current: EditorView | null };
  wrap?: boolean;
}

export function CodeEditor({ value, onChange, language, readOnly, label, placeholder, viewRef, wrap }: CodeEditorProps) {
  const lang = useLanguage();
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const onChangeRef = useRef(onChange);
  const owned = useRef(ownedText(value, (text) => onChangeRef.current?.(text))).current;
  onChangeRef.current = onChange;
  const config = useRef(new Compartment());

  const dynamic = (): Extension => [
    language === "json" ? json() : [],
    phrases(),
    EditorView.contentAttributes.of({ "aria-label": label }),
    wrap ? EditorView.lineWrapping : [],
    placeholder ? cmPlaceholder(placeholder) : [],
  ];

  useEffect(() => {
    // The editor lives in a shadow root: there CodeMirror's styles go into a constructed
    // style sheet, which the page's style policy (no inline <style>) allows. The page's
    // colour variables still inherit into it.
    const shadow = host.current!.shadowRoot ?? host.current!.attachShadow({ mode: "open" });
    const box = document.createElement("div");
    box.style.height = "100%";
    shadow.replaceChildren(box);
    const v = new EditorView({
      root: shadow,
      parent: box,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          foldGutter(),
          history(),
          drawSelection(),
          indentOnInput(),
          bracketMatching(),
          highlightActiveLine(),
          highlightSelectionMatches(),
          search({ top: true }),
          syntaxHighlighting(highlight),
          // Ctrl+Enter belongs to the page (send); the editor only lets it pass.
          Prec.highest(keymap.of([{ key: "Mod-Enter", run: () => true }])),
          keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, ...foldKeymap, indentWithTab]),
          EditorState.readOnly.of(!!readOnly),
          EditorView.editable.of(!readOnly),
          theme,
          config.current.of(dynamic()),
          owned.extension,
        ],
      }),
    });
    view.current = v;
    if (viewRef) viewRef.current = v;
    return () => {
      v.destroy();
      view.current = null;
      if (viewRef) viewRef.current = null;
    };
  }, [readOnly]);

  useEffect(() => {
    view.current?.dispatch({ effects: config.current.reconfigure(dynamic()) });
  }, [language, label, lang, wrap, placeholder]);

  // Outside changes (another tab, a format button) replace the text.
  useEffect(() => {
    const v = view.current;
    if (v) owned.receive(v, value);
  }, [value]);

  return <div class="code-editor" ref={host} />;
}

export { openSearchPanel };
