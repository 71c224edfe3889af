// The line above the home window's views while an update is available, being
// installed, installed, cancelled or failed; it carries the action that moves it on.
import { useState } from "preact/hooks";
import { X } from "lucide-preact";
import { Button, IconButton, Notice, type NoticeTone } from "../../components";
import { t, useLanguage } from "../../i18n";
import { RestartConfirm, StoreInstallConfirm, UpdateProgress } from "./UpdateParts";
import { updates, useUpdates } from "./update-service";
import type { UpdateState } from "./updates";
import { installingTitle, statusText } from "./update-texts";
import "./dialogs.css";

export interface UpdateNoticeProps {}

const SHOWN = new Set(["available", "confirming", "installing", "installed", "cancelled", "failed"]);

function toneOf(state: UpdateState): NoticeTone {
  switch (state.phase) {
    case "installed":
      return "success";
    case "cancelled":
      return "warning";
    case "failed":
      return "danger";
    default:
      return "info";
  }
}

// What the user closed: the notice comes back when the state moves on.
function keyOf(state: UpdateState): string {
  return `${state.phase}:${state.version ?? state.count}:${state.failure ?? ""}`;
}

export function UpdateNotice(_props: UpdateNoticeProps) {
  useLanguage();
  const state = useUpdates();
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [restartOpen, setRestartOpen] = useState(false);

  if (!SHOWN.has(state.phase) || dismissed === keyOf(state)) {
    return <StoreInstallConfirm state={state} />;
  }

  let action = null;
  if (state.phase === "available" || state.phase === "confirming") {
    action = (
      <Button size="sm" variant="primary" onClick={() => void updates.install()}>
        {t("安装更新")}
      </Button>
    );
  } else if (state.phase === "installed" && state.path === "updater") {
    action = (
      <Button size="sm" variant="primary" onClick={() => setRestartOpen(true)}>
        {t("立即重启")}
      </Button>
    );
  } else if (state.phase === "failed") {
    action =
      state.failure === "restart" ? (
        <Button size="sm" onClick={() => setRestartOpen(true)}>
          {t("立即重启")}
        </Button>
      ) : state.failure === "install" ? (
        <Button size="sm" onClick={() => void updates.install()}>
          {t("重试安装")}
        </Button>
      ) : (
        <Button size="sm" onClick={() => void updates.check()}>
          {t("重新检查")}
        </Button>
      );
  } else if (state.phase === "cancelled") {
    action = (
      <Button size="sm" onClick={() => void updates.check()}>
        {t("重新检查")}
      </Button>
    );
  }

  return (
    <div class="update-notice">
      <Notice
        tone={toneOf(state)}
        action={
          <div class="update-notice-actions">
            {action}
            {state.phase !== "installing" && (
              <IconButton size="sm" label={t("关闭提示")} icon={<X size={14} />} onClick={() => setDismissed(keyOf(state))} />
            )}
          </div>
        }
      >
        {state.phase === "installing" ? (
          <div class="update-notice-progress">
            <span class="update-title">{installingTitle(state)}</span>
            <UpdateProgress state={state} />
          </div>
        ) : (
          <span>{statusText(state)}</span>
        )}
      </Notice>
      <StoreInstallConfirm state={state} />
      <RestartConfirm open={restartOpen} onClose={() => setRestartOpen(false)} />
    </div>
  );
}
