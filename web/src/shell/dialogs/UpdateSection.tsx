// The settings section for application updates: where the update stands, the action
// that moves it on, and the download progress.
import { useState } from "preact/hooks";
import { CircleAlert, CircleCheck, Download, RefreshCw, RotateCcw, Store } from "lucide-preact";
import { isDesktop } from "../../bridge";
import { Button, Spinner } from "../../components";
import { t, useLanguage } from "../../i18n";
import { RestartConfirm, StoreInstallConfirm, UpdateProgress } from "./UpdateParts";
import { updates, useUpdates } from "./update-service";
import type { UpdateState } from "./updates";
import { installingTitle, statusText } from "./update-texts";
import "./dialogs.css";

export interface UpdateSectionProps {}

function StatusIcon({ state }: { state: UpdateState }) {
  switch (state.phase) {
    case "checking":
    case "installing":
      return <Spinner size={16} />;
    case "current":
    case "installed":
      return <CircleCheck size={18} class="tone-success" />;
    case "available":
    case "confirming":
      return <Download size={18} class="tone-accent" />;
    case "failed":
    case "cancelled":
      return <CircleAlert size={18} class={state.phase === "failed" ? "tone-danger" : "tone-warning"} />;
    default:
      return <RefreshCw size={18} class="tone-muted" />;
  }
}

export function UpdateSection(_props: UpdateSectionProps) {
  useLanguage();
  const state = useUpdates();
  const [restartOpen, setRestartOpen] = useState(false);
  const [storePageFailed, setStorePageFailed] = useState(false);

  if (!isDesktop()) {
    return (
      <div class="update-section">
        <div class="update-row">
          <span class="update-icon" aria-hidden="true">
            <RefreshCw size={18} class="tone-muted" />
          </span>
          <div class="update-text">
            <p class="update-title">{t("请在桌面端检查更新")}</p>
          </div>
          <div class="update-actions">
            <Button disabled>{t("检查更新")}</Button>
          </div>
        </div>
      </div>
    );
  }

  const store = state.path === "store";
  const checking = state.phase === "checking";
  const check = (
    <Button icon={<RefreshCw size={14} />} loading={checking} onClick={() => void updates.check()}>
      {checking ? t("正在检查…") : t("检查更新")}
    </Button>
  );
  let actions;
  switch (state.phase) {
    case "available":
    case "confirming":
      actions = (
        <Button variant="primary" icon={<Download size={14} />} onClick={() => void updates.install()}>
          {t("安装更新")}
        </Button>
      );
      break;
    case "installing":
      actions = null;
      break;
    case "installed":
      actions = store ? null : (
        <Button variant="primary" icon={<RotateCcw size={14} />} onClick={() => setRestartOpen(true)}>
          {t("立即重启")}
        </Button>
      );
      break;
    case "failed":
      actions =
        state.failure === "install" ? (
          <>
            {check}
            <Button variant="primary" onClick={() => void updates.install()}>
              {t("重试安装")}
            </Button>
          </>
        ) : state.failure === "restart" ? (
          <Button variant="primary" icon={<RotateCcw size={14} />} onClick={() => setRestartOpen(true)}>
            {t("立即重启")}
          </Button>
        ) : (
          check
        );
      break;
    default:
      actions = check;
  }

  const sub =
    state.phase === "available" && !store && state.notes
      ? state.notes
      : state.phase === "current" || state.phase === "idle"
        ? t("新版本经过签名校验后才会安装。")
        : null;

  return (
    <div class="update-section">
      <div class="update-row">
        <span class="update-icon" aria-hidden="true">
          <StatusIcon state={state} />
        </span>
        <div class="update-text">
          <p class={`update-title${state.phase === "failed" ? " tone-danger" : ""}`} role={state.phase === "failed" ? "alert" : undefined}>
            {state.phase === "installing" ? installingTitle(state) : statusText(state)}
          </p>
          {sub && <p class="update-sub selectable">{sub}</p>}
        </div>
        <div class="update-actions">
          {store && (
            <Button
              variant="ghost"
              icon={<Store size={14} />}
              onClick={() => void updates.openStorePage().then((ok) => setStorePageFailed(!ok))}
            >
              {t("打开 Microsoft Store")}
            </Button>
          )}
          {actions}
        </div>
      </div>
      {state.phase === "installing" && <UpdateProgress state={state} />}
      {storePageFailed && (
        <p class="update-sub tone-danger" role="alert">
          {t("无法打开 Microsoft Store，请在商店中搜索 Kavo Velto。")}
        </p>
      )}
      <StoreInstallConfirm state={state} />
      <RestartConfirm open={restartOpen} onClose={() => setRestartOpen(false)} />
    </div>
  );
}
