// The page's keyboard shortcuts, in one dialog: the keys of sessions and the terminal
// (which the page takes before the terminal does), and those of the file panes.
import { Dialog } from "../../components";
import { t } from "../../i18n";
import { IS_MAC, shortcutText } from "./keys";

const mod = (key: string) => (IS_MAC ? `⌘${key}` : `Ctrl+${key}`);

/** The groups of the list: each line's keys (alternatives apart by " · ") and what they do. */
function groups(): { title: string; keys: [string, string][] }[] {
  return [
    {
      title: t("会话"),
      keys: [
        [shortcutText("N"), t("新建连接")],
        [IS_MAC ? "⌘↩" : "Ctrl+Shift+Enter", t("连接或重新连接")],
        [shortcutText("S"), t("保存连接")],
        ["Ctrl+Tab · Ctrl+Shift+Tab", t("下一个或上一个会话")],
        [shortcutText("W"), t("关闭标签")],
      ],
    },
    {
      title: t("终端"),
      keys: [
        [`${shortcutText("C")} · ${shortcutText("V")}`, t("复制或粘贴")],
        [shortcutText("F"), t("在终端输出中搜索")],
        [`${mod("=")} · ${mod("-")} · ${mod("0")}`, t("放大、缩小或重置字号")],
        [shortcutText("B"), t("显示或隐藏文件面板")],
        [shortcutText("/"), t("键盘快捷键")],
        ["F6 · Shift+F6", t("离开终端，移到下一个或上一个面板")],
      ],
    },
    {
      title: t("文件面板"),
      keys: [
        ["↑ ↓ · Home · End", t("选择项目")],
        [mod("A"), t("全选")],
        ["Enter · Backspace", t("打开文件夹或回到上一级")],
        ["F2", t("重命名")],
        ["Delete", t("删除")],
        [`Shift+F10 · ${t("菜单键")}`, t("打开项目的操作菜单")],
        ["← →", t("在分隔条上调整文件面板宽度")],
      ],
    },
  ];
}

export function ShortcutHelp({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog open={open} title={t("键盘快捷键")} onClose={onClose} size="md">
      <div class="ssh-keys">
        {groups().map((g) => (
          <section key={g.title} aria-label={g.title}>
            <h3>{g.title}</h3>
            <dl>
              {g.keys.map(([keys, what]) => (
                <div key={what}>
                  <dt>
                    {keys.split(" · ").map((k) => (
                      <kbd key={k}>{k}</kbd>
                    ))}
                  </dt>
                  <dd>{what}</dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
    </Dialog>
  );
}
