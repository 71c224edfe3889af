// The SQL editor: CodeMirror with the engine's dialect, table names for completion, and
// Ctrl/Cmd+Enter to run the selection or the statement under the cursor.
import { useEffect, useRef } from "preact/hooks";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { autocompletion, closeBrackets, completionKeymap } from "@codemirror/autocomplete";
import { MySQL, PostgreSQL, SQLite, sql } from "@codemirror/lang-sql";
import { bracketMatching, HighlightStyle, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, Prec, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, keymap, lineNumbers, placeholder as cmPlaceholder } from "@codemirror/view";
import { ownedText } from "../../components/owned-text";
import { editorBaseTheme, editorPhrases, editorTabKeys, guardDeepNesting, shadowMount } from "../../components/codemirror";
import { tags } from "@lezer/highlight";
import { t, useLanguage } from "../../i18n";
import type { Engine } from "./api";
import { statementAt } from "./sql-split";

const DIALECT = { postgres: PostgreSQL, mysql: MySQL, sqlite: SQLite } as const;

const highlight = HighlightStyle.define([
  { tag: tags.keyword, color: "var(--syn-keyword, var(--accent))", fontWeight: "600" },
  { tag: [tags.string, tags.special(tags.string)], color: "var(--syn-string)" },
  { tag: [tags.number, tags.bool, tags.null], color: "var(--syn-number)" },
  { tag: [tags.lineComment, tags.blockComment], color: "var(--text-faint)", fontStyle: "italic" },
  { tag: [tags.typeName, tags.standard(tags.name)], color: "var(--syn-key)" },
  { tag: [tags.punctuation, tags.bracket, tags.separator, tags.operator], color: "var(--text-muted)" },
]);

// Lines a whole number of pixels high, so that a height made for some lines shows each
// of them whole.
const LINE_PX = 21;
const PADDING_PX = 6;

/**
 * The editor's height for `lines` whole lines, with `frame` pixels of borders around it:
 * the padding above them, not the one below, since a longer text scrolls through it.
 */
export function sqlEditorHeight(lines: number, frame = 0): number {
  return lines * LINE_PX + PADDING_PX + frame;
}

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "13px", backgroundColor: "var(--surface)", color: "var(--text)" },
  ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: `${LINE_PX}px` },
  ".cm-content": { padding: `${PADDING_PX}px 0` },
  ".cm-gutters": { backgroundColor: "var(--surface)", color: "var(--text-faint)", border: "none" },
  ".cm-activeLineGutter": { backgroundColor: "var(--surface-hover)", color: "var(--text-muted)" },
  ".cm-tooltip": { background: "var(--surface)", border: "1px solid var(--border-strong)", borderRadius: "6px", boxShadow: "var(--shadow-md)" },
  ".cm-tooltip-autocomplete > ul > li[aria-selected]": { background: "var(--accent-soft)", color: "var(--text)" },
});

export interface SqlEditorProps {
  value: string;
  onChange: (value: string) => void;
  engine: Engine;
  /** Table names, each with its column names when they are known. */
  schema: Record<string, string[]>;
  label: string;
  /** Ctrl/Cmd+Enter: the selection, or the statement under the cursor. */
  onRun: (sql: string) => void;
  viewRef?: { current: EditorView | null };
}

/** The text to run: the selection when there is one, else the statement at the cursor. */
export function runText(view: EditorView): string {
  const sel = view.state.selection.main;
  const doc = view.state.doc.toString();
  if (!sel.empty) return doc.slice(sel.from, sel.to).trim();
  return statementAt(doc, sel.head)?.text ?? "";
}

export function SqlEditor({ value, onChange, engine, schema, label, onRun, viewRef }: SqlEditorProps) {
  const lang = useLanguage();
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const onChangeRef = useRef(onChange);
  const owned = useRef(ownedText(value, (text) => onChangeRef.current(text))).current;
  onChangeRef.current = onChange;
  const onRunRef = useRef(onRun);
  onRunRef.current = onRun;
  const config = useRef(new Compartment());
  const language = useRef(new Compartment());
  // The SQL support is rebuilt only when the engine or the schema really changed: a new
  // language means a new parse of the whole text.
  const languageKey = engine + "\n" + JSON.stringify(schema);
  const sqlSupport = (): Extension => guardDeepNesting(sql({ dialect: DIALECT[engine], upperCaseKeywords: true, schema }));

  const dynamic = (): Extension => [
    EditorView.contentAttributes.of({ "aria-label": label }),
    cmPlaceholder(t("写一条 SQL，按 Ctrl+Enter 运行光标所在的语句")),
    editorPhrases(),
    editorTabKeys(),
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
          history(),
          drawSelection(),
          indentOnInput(),
          bracketMatching(),
          closeBrackets(),
          autocompletion({ activateOnTyping: true }),
          highlightActiveLine(),
          highlightSelectionMatches(),
          search({ top: true }),
          syntaxHighlighting(highlight),
          Prec.highest(
            keymap.of([
              {
                key: "Mod-Enter",
                run: (ed) => {
                  onRunRef.current(runText(ed));
                  return true;
                },
              },
            ]),
          ),
          keymap.of([...completionKeymap, ...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
          editorBaseTheme,
          theme,
          language.current.of(sqlSupport()),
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
  }, []);

  const firstLanguage = useRef(languageKey);
  useEffect(() => {
    if (firstLanguage.current === languageKey) return;
    firstLanguage.current = languageKey;
    view.current?.dispatch({ effects: language.current.reconfigure(sqlSupport()) });
  }, [languageKey]);

  const firstConfig = useRef(`${label}\n${lang}`);
  useEffect(() => {
    if (firstConfig.current === `${label}\n${lang}`) return;
    firstConfig.current = `${label}\n${lang}`;
    view.current?.dispatch({ effects: config.current.reconfigure(dynamic()) });
  }, [label, lang]);

  useEffect(() => {
    const v = view.current;
    if (v) owned.receive(v, value);
  }, [value]);

  return <div class="db-editor" ref={host} />;
}
