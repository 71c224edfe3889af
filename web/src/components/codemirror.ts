// What every CodeMirror editor of the interface shares: its mount in a shadow root, the
// search panel's words in the interface language, the description of its Tab key, and
// its languages' guard against documents nested too deep.
import { Language, LanguageSupport } from "@codemirror/language";
import { NodeType, Parser, Tree, type Input, type PartialParse, type TreeFragment } from "@lezer/common";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, ViewPlugin } from "@codemirror/view";
import { t } from "../i18n";

/** How an editor's Tab key works (the editor's description and the pages' shortcut lists). */
export const TAB_KEYS_HELP = "Tab 键缩进；按 Esc 再按 Tab 离开编辑器，或按 Ctrl+M 切换 Tab 键的作用";
const TAB_KEYS_ID = "kavo-editor-tab-keys";

/**
 * Where an editor goes inside `host`: a shadow root, so CodeMirror's styles land in a
 * constructed style sheet, which the page's style policy (no inline <style>) allows. The
 * page's colour variables still inherit into it.
 */
export function shadowMount(host: HTMLElement): { root: ShadowRoot; parent: HTMLElement } {
  const root = host.shadowRoot ?? host.attachShadow({ mode: "open" });
  const parent = document.createElement("div");
  parent.style.height = "100%";
  // The editor's description lives in the same shadow root, where its id can be referred to.
  const description = document.createElement("span");
  description.id = TAB_KEYS_ID;
  description.hidden = true;
  root.replaceChildren(parent, description);
  return { root, parent };
}

/** The text is in the Tab order even when it cannot be edited, so the keyboard can scroll it. */
export const focusableContent: Extension = EditorView.contentAttributes.of({ tabindex: "0" });

/**
 * For an editable editor: Tab indents (CodeMirror's own keys: Escape then Tab, or Ctrl+M,
 * let Tab move the focus instead), and the editor's accessible description says so. Goes
 * with the language-dependent extensions, so the description follows the language.
 */
export function editorTabKeys(): Extension {
  return [
    EditorView.contentAttributes.of({ "aria-describedby": TAB_KEYS_ID }),
    focusableContent,
    ViewPlugin.define((view) => {
      const description = (view.root as Document | ShadowRoot).getElementById(TAB_KEYS_ID);
      if (description) description.textContent = t(TAB_KEYS_HELP);
      return {};
    }),
  ];
}

/** The search panel's (and the fold markers') words, in the interface language. */
export function editorPhrases(): Extension {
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

/**
 * The look every code editor of the interface shares, in the appearance's colours:
 * cursor, selection, search matches, the search panel, folds and the placeholder. Each
 * editor adds its own size, gutter and syntax colours beside it.
 */
export const editorBaseTheme: Extension = EditorView.theme({
  ".cm-activeLine": { backgroundColor: "var(--surface-hover)" },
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

/**
 * `support` with its parser guarded against documents nested deeper than the engine's
 * stack: building a syntax tree recurses once per level, and a pasted "[[[[…" a few
 * thousand deep (or as many "(" in SQL, ">" in Markdown) could throw out of the edit
 * itself, losing the paste and leaving the editor behind its document. Such a document
 * gets a flat tree instead: it is shown without highlighting, and everything else works.
 */
export function guardDeepNesting(support: LanguageSupport): LanguageSupport {
  const { language } = support;
  const guarded = new Language(language.data, new FlatWhenTooDeep(language.parser), [], language.name);
  return new LanguageSupport(guarded, support.support);
}

class FlatWhenTooDeep extends Parser {
  // The top node's type carries the language's data (its comment tokens, completions).
  private readonly top: NodeType;

  constructor(private readonly inner: Parser) {
    super();
    const types = (inner as Parser & { nodeSet?: { types: readonly NodeType[] } }).nodeSet?.types ?? [];
    this.top = types.find((type) => type.isTop) ?? NodeType.none;
  }

  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    const parse = this.inner.startParse(input, fragments, ranges);
    const length = ranges[ranges.length - 1].to;
    const top = this.top;
    return {
      advance() {
        try {
          return parse.advance();
        } catch (e) {
          if (!(e instanceof RangeError)) throw e;
          return new Tree(top, [], [], length);
        }
      },
      get parsedPos() {
        return parse.parsedPos;
      },
      stopAt(pos: number) {
        parse.stopAt(pos);
      },
      get stoppedAt() {
        return parse.stoppedAt;
      },
    };
  }
}
