// The home window: navigation column, top bar, the account message and the failed-opening
// notice, then one of four views.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { History, LayoutGrid, LogIn, Package, Palette, Settings as SettingsIcon, UserCheck } from "lucide-preact";
import { isDesktop } from "../../bridge";
import { Button, IconButton, Notice } from "../../components";
import { t, useLanguage } from "../../i18n";
import { accountMessage, initAccount, isSignedIn, refreshAccount, useAccount } from "../account";
import { CrashDialog } from "../dialogs/CrashDialog";
import { checkCrashReport, type CrashReport } from "../dialogs/crash";
import { SignInDialog } from "../dialogs/SignInDialog";
import { ThemeDialog } from "../dialogs/ThemeDialog";
import { UpdateNotice } from "../dialogs/UpdateNotice";
import { useOpening } from "../opening";
import { SettingsView } from "./Settings";
import { ToolCenter } from "./ToolCenter";
import { InstalledView, RecentView } from "./ToolLists";

export type HomeView = "center" | "installed" | "recent" | "settings";

function NavItem({ view, current, icon, label, onSelect }: { view: HomeView; current: HomeView; icon: ComponentChildren; label: string; onSelect: (v: HomeView) => void }) {
  const active = view === current;
  return (
    <li>
      <button type="button" class={`nav-item${active ? " is-active" : ""}`} aria-current={active ? "page" : undefined} onClick={() => onSelect(view)}>
        <span class="nav-icon" aria-hidden="true">
          {icon}
        </span>
        {label}
      </button>
    </li>
  );
}

function AccountButton({ onSignIn, onSettings }: { onSignIn: () => void; onSettings: () => void }) {
  const account = useAccount();
  if (isSignedIn(account.snapshot)) {
    return (
      <Button variant="ghost" icon={<UserCheck size={15} />} disabled={account.busy} onClick={onSettings}>
        {t("已登录")}
      </Button>
    );
  }
  return (
    <Button variant="secondary" icon={<LogIn size={15} />} disabled={account.busy} onClick={onSignIn}>
      {t("登录")}
    </Button>
  );
}

function Messages() {
  const account = useAccount();
  const { failed } = useOpening();
  const message = accountMessage(account);
  if (!message && !failed) return null;
  return (
    <div class="home-messages">
      {message && (
        <Notice
          tone="warning"
          action={
            <Button size="sm" disabled={account.busy} onClick={() => void refreshAccount(true)}>
              {t("重试")}
            </Button>
          }
        >
          {message}
        </Notice>
      )}
      {failed && <Notice tone="danger">{t("{0}打开失败，请重新点击工具重试。", t(failed.name))}</Notice>}
    </div>
  );
}

export function Home() {
  useLanguage();
  const [view, setView] = useState<HomeView>("center");
  const [themeOpen, setThemeOpen] = useState(false);
  const [signInOpen, setSignInOpen] = useState(false);
  const [crash, setCrash] = useState<CrashReport | null>(null);
  const viewRef = useRef<HTMLElement>(null);

  useEffect(() => initAccount({ periodic: true }), []);

  // Once, after the first render, and only where a crash report can exist.
  useEffect(() => {
    if (!isDesktop()) return;
    checkCrashReport()
      .then((report) => report && setCrash(report))
      .catch(() => {});
  }, []);

  const select = (next: HomeView) => {
    setView(next);
    viewRef.current?.scrollTo(0, 0);
  };

  return (
    <div class="home">
      <nav class="sidebar" aria-label={t("主导航")}>
        <button type="button" class="brand" aria-label={t("KAVO VELTO 首页")} onClick={() => select("center")}>
          {/* The letter comes from the style sheet, so the button's text is the name its label holds. */}
          <span class="brand-mark" aria-hidden="true" />
          <span class="brand-name" aria-hidden="true">
            Kavo Velto
          </span>
        </button>
        <p class="nav-label">{t("工作区")}</p>
        <ul class="nav-list">
          <NavItem view="center" current={view} onSelect={select} icon={<LayoutGrid size={16} />} label={t("工具中心")} />
          <NavItem view="installed" current={view} onSelect={select} icon={<Package size={16} />} label={t("已安装")} />
          <NavItem view="recent" current={view} onSelect={select} icon={<History size={16} />} label={t("最近使用")} />
        </ul>
        <ul class="nav-list nav-bottom">
          <NavItem view="settings" current={view} onSelect={select} icon={<SettingsIcon size={16} />} label={t("设置")} />
        </ul>
      </nav>
      <div class="home-main">
        <header class="topbar">
          <div class="topbar-title">
            <span class="topbar-name">KAVO VELTO</span>
            <span class="topbar-sub">Desktop tools</span>
          </div>
          <div class="topbar-actions">
            <IconButton label={t("选择主题")} icon={<Palette size={16} />} onClick={() => setThemeOpen(true)} />
            <AccountButton onSignIn={() => setSignInOpen(true)} onSettings={() => select("settings")} />
          </div>
        </header>
        <Messages />
        <main class="view" ref={viewRef}>
          <div class="view-inner">
            {view !== "settings" && <UpdateNotice />}
            {view === "center" && <ToolCenter />}
            {view === "installed" && <InstalledView />}
            {view === "recent" && <RecentView />}
            {view === "settings" && <SettingsView onSignIn={() => setSignInOpen(true)} />}
          </div>
        </main>
      </div>
      <ThemeDialog open={themeOpen} onClose={() => setThemeOpen(false)} />
      <SignInDialog open={signInOpen} onClose={() => setSignInOpen(false)} />
      {crash && <CrashDialog report={crash} onClose={() => setCrash(null)} />}
    </div>
  );
}
