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
import { editorBaseTheme, editorPhrases, editorTabKeys, focusableContent, guardDeepNesting, shadowMount } from "../../components/codemirror";
import { tags } from "@lezer/highlight";
import { useLanguage } from "../../i18n";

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
  ".cm-activeLineGutter": { backgroundColor: "var(--surface-hover)" },
});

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
    language === "json" ? guardDeepNesting(json()) : [],
    editorPhrases(),
    readOnly ? focusableContent : editorTabKeys(),
    EditorView.contentAttributes.of({ "aria-label": label }),
    wrap ? EditorView.lineWrapping : [],
    placeholder ? cmPlaceholder(placeholder) : [],
  ];

  useEffect(() => {
    const { root, parent } = shadowMount(host.current!);
    const v = new EditorView({
      root,
      parent,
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
          editorBaseTheme,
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
