import { t } from "../i18n";

/** The shortcut-list entry for leaving a code editor with the keyboard. */
export function EditorTabKeysItem() {
  return (
    <li>
      <kbd>Esc</kbd> <kbd>Tab</kbd> {t("离开编辑器")} · <kbd>Ctrl</kbd>+<kbd>M</kbd> {t("切换编辑器中 Tab 键的作用（缩进或移动焦点）")}
    </li>
  );
}
