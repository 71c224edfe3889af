// The frame of a tool window: a splash while the tool's page loads, then the page with
// the window's action area (appearance, account, close).
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { LogIn, LogOut, Palette, X } from "lucide-preact";
import { isDesktop, setWindowTitle } from "../bridge";
import { Button, IconButton, Spinner } from "../components";
import { t, useLanguage } from "../i18n";
import { askToCloseToolWindow } from "../tools/ToolFrame";
import { loadToolPage } from "../tools/registry";
import type { ToolPageProps } from "../tools/types";
import { initAccount, isSignedIn, logout, useAccount } from "./account";
import { SignInDialog } from "./dialogs/SignInDialog";
import { ThemeDialog } from "./dialogs/ThemeDialog";
import { markDrawn } from "./drawn";
import { SHORT_TITLES, type Tool } from "./tools";

function ToolActions({ tool }: { tool: Tool }) {
  useLanguage();
  const account = useAccount();
  const [themeOpen, setThemeOpen] = useState(false);
  const [signInOpen, setSignInOpen] = useState(false);
  const signedIn = isSignedIn(account.snapshot);
  const shortTitle = SHORT_TITLES[tool.id];
  return (
    <div class="tool-actions">
      <IconButton label={t("选择主题")} icon={<Palette size={16} />} onClick={() => setThemeOpen(true)} />
      {signedIn ? (
        <Button variant="ghost" size="sm" icon={<LogOut size={14} />} disabled={account.busy} onClick={() => void logout()}>
          {t("退出登录")}
        </Button>
      ) : (
        <Button variant="ghost" size="sm" icon={<LogIn size={14} />} disabled={account.busy} onClick={() => setSignInOpen(true)}>
          {t("登录")}
        </Button>
      )}
      {shortTitle !== undefined && (
        <IconButton
          label={t("关闭工具窗口")}
          title={t("关闭{0}窗口", t(shortTitle))}
          icon={<X size={16} />}
          onClick={askToCloseToolWindow}
        />
      )}
      <ThemeDialog open={themeOpen} onClose={() => setThemeOpen(false)} />
      <SignInDialog open={signInOpen} onClose={() => setSignInOpen(false)} />
    </div>
  );
}

export function ToolWindow({ tool }: { tool: Tool }) {
  const lang = useLanguage();
  const [Page, setPage] = useState<ComponentType<ToolPageProps> | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => initAccount({ periodic: false }), []);

  // Markdown keeps its own window title (the open document's name).
  useEffect(() => {
    if (tool.id === "markdown") return;
    const title = t(tool.name);
    document.title = title;
    if (isDesktop()) setWindowTitle(title).catch(() => {});
  }, [tool, lang]);

  useEffect(() => {
    let live = true;
    setFailure(null);
    loadToolPage(tool.id)
      // Drawn in a task of its own: the browser evaluates a page's modules in one task, and
      // the first drawing of the page in it as well would hold up the window twice as long.
      .then((module) => new Promise<typeof module>((resolve) => setTimeout(() => resolve(module))))
      .then((module) => live && setPage(() => module.default))
      .catch((e: unknown) => live && setFailure(String(e)));
    return () => {
      live = false;
    };
  }, [tool, attempt]);

  useEffect(() => {
    if (Page) markDrawn(tool.id);
  }, [Page, tool]);

  if (failure !== null) {
    return (
      <div class="splash empty-state" role="alert">
        <p>{t("{0}页面加载失败：{1}", t(tool.name), failure)}</p>
        <Button variant="primary" onClick={() => setAttempt((n) => n + 1)}>
          {t("重试")}
        </Button>
      </div>
    );
  }
  if (!Page) {
    return (
      <div class="splash empty-state" role="status" aria-live="polite">
        <Spinner size={20} />
        <p>{t("正在打开{0}", t(tool.name))}</p>
      </div>
    );
  }
  return <Page tool={tool} actions={<ToolActions tool={tool} />} />;
}
