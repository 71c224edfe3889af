import type { ComponentChildren } from "preact";
import { useEffect, useId, useState } from "preact/hooks";
import { HardDrive, Languages, LifeBuoy, LogIn, LogOut, Palette, RefreshCw, UserRound } from "lucide-preact";
import { Button, SegmentedControl } from "../../components";
import { LANGUAGE_KEY, setLanguage, storedLanguage, t, useLanguage, type Language } from "../../i18n";
import { isSignedIn, logout, useAccount } from "../account";
import { AppearancePicker } from "../dialogs/AppearancePicker";
import { FeedbackDialog } from "../dialogs/FeedbackDialog";
import { UpdateSection } from "../dialogs/UpdateSection";
import { ViewHeader } from "./ViewHeader";

/** A card of the settings view: a heading with an icon, then its content. */
export function SettingsSection({ title, icon, children }: { title: string; icon?: ComponentChildren; children?: ComponentChildren }) {
  const id = useId();
  return (
    <section class="settings-section" aria-labelledby={id}>
      <h2 class="settings-title" id={id}>
        {icon && (
          <span class="settings-title-icon" aria-hidden="true">
            {icon}
          </span>
        )}
        {title}
      </h2>
      <div class="settings-body">{children}</div>
    </section>
  );
}

/** A line of a settings card: a label with an optional note on the left, a control on the right. */
export function SettingsRow({ label, note, children }: { label: string; note?: string; children?: ComponentChildren }) {
  return (
    <div class="settings-row">
      <div class="settings-row-text">
        <div class="settings-row-label">{label}</div>
        {note && <div class="settings-row-note">{note}</div>}
      </div>
      {children && <div class="settings-row-control">{children}</div>}
    </div>
  );
}

type LanguageChoice = Language | "system";

function LanguageSection() {
  useLanguage();
  // The stored choice, read on every render: another window may change it, and choosing
  // the language that the system gives changes the key without changing the language.
  const [, redraw] = useState(0);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === LANGUAGE_KEY || e.key === null) redraw((n) => n + 1);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  const choice: LanguageChoice = storedLanguage() ?? "system";
  return (
    <SettingsSection title={t("语言")} icon={<Languages size={16} />}>
      <SettingsRow label={t("界面语言")} note={t("语言设置保存在本机，并同步到已打开的工具窗口。")}>
        <SegmentedControl<LanguageChoice>
          label={t("界面语言")}
          value={choice}
          options={[
            { value: "system", label: t("跟随系统") },
            { value: "zh-CN", label: t("简体中文") },
            { value: "en-US", label: "English" },
          ]}
          onChange={(value) => {
            setLanguage(value === "system" ? null : value);
            redraw((n) => n + 1);
          }}
        />
      </SettingsRow>
    </SettingsSection>
  );
}

function AccountSection({ onSignIn }: { onSignIn: () => void }) {
  const account = useAccount();
  const signedIn = isSignedIn(account.snapshot);
  return (
    <SettingsSection title={t("账号")} icon={<UserRound size={16} />}>
      {signedIn ? (
        <SettingsRow label={t("配置同步已开启")} note={t("工具清单与软件偏好将同步")}>
          <Button icon={<LogOut size={14} />} disabled={account.busy} onClick={() => void logout()}>
            {t("退出登录")}
          </Button>
        </SettingsRow>
      ) : (
        <SettingsRow label={t("本地使用")} note={t("登录后可跨设备同步软件配置")}>
          <Button variant="primary" icon={<LogIn size={14} />} disabled={account.busy} onClick={onSignIn}>
            {t("登录")}
          </Button>
        </SettingsRow>
      )}
    </SettingsSection>
  );
}

export function SettingsView({ onSignIn }: { onSignIn: () => void }) {
  useLanguage();
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  return (
    <>
      <ViewHeader kicker="Preferences" title={t("设置")} />
      <div class="settings">
        <SettingsSection title={t("外观")} icon={<Palette size={16} />}>
          <AppearancePicker />
        </SettingsSection>
        <LanguageSection />
        <SettingsSection title={t("应用更新")} icon={<RefreshCw size={16} />}>
          <UpdateSection />
        </SettingsSection>
        <AccountSection onSignIn={onSignIn} />
        <SettingsSection title={t("文档")} icon={<HardDrive size={16} />}>
          <SettingsRow label={t("仅保存在本机")} note={t("Markdown 正文与草稿不会上传到账号")}>
            <span class="badge">{t("本机")}</span>
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title={t("帮助与反馈")} icon={<LifeBuoy size={16} />}>
          <SettingsRow label={t("遇到问题？")} note={t("可以附加脱敏诊断信息，帮助定位异常。")}>
            <Button onClick={() => setFeedbackOpen(true)}>{t("反馈问题")}</Button>
          </SettingsRow>
        </SettingsSection>
      </div>
      <FeedbackDialog open={feedbackOpen} onClose={() => setFeedbackOpen(false)} />
    </>
  );
}
