// What every CodeMirror editor of the interface shares: its mount in a shadow root and the
// search panel's words in the interface language.
import { EditorState, type Extension } from "@codemirror/state";
import { t } from "../i18n";

/**
 * Where an editor goes inside `host`: a shadow root, so CodeMirror's styles land in a
 * constructed style sheet, which the page's style policy (no inline <style>) allows. The
 * page's colour variables still inherit into it.
 */
export function shadowMount(host: HTMLElement): { root: ShadowRoot; parent: HTMLElement } {
  const root = host.shadowRoot ?? host.attachShadow({ mode: "open" });
  const parent = document.createElement("div");
  parent.style.height = "100%";
  root.replaceChildren(parent);
  return { root, parent };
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
