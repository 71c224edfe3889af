// Pieces shared by the update section and the update notice.
import { t } from "../../i18n";
import { Button, Dialog } from "../../components";
import { updates } from "./update-service";
import type { UpdateState } from "./updates";
import { progressPercent, progressText } from "./update-texts";

/** The download bar: determinate when the size is known, otherwise a moving stripe. */
export function UpdateProgress({ state }: { state: UpdateState }) {
  const percent = progressPercent(state);
  const text = progressText(state);
  return (
    <div class="update-progress">
      <div
        class={`progress-track${percent === null ? " is-indeterminate" : ""}`}
        role="progressbar"
        aria-label={t("更新进度")}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
        aria-valuetext={text}
      >
        <span
          class="progress-fill"
          ref={(el) => {
            // Through the CSS object model: the page's policy forbids style attributes.
            if (el) el.style.width = percent === null ? "" : `${percent}%`;
          }}
        />
      </div>
      <p class="update-progress-text" aria-live="polite">
        {text}
      </p>
    </div>
  );
}

/** Store path: the confirmation before installing. */
export function StoreInstallConfirm({ state }: { state: UpdateState }) {
  const open = state.phase === "confirming";
  return (
    <Dialog
      open={open}
      title={t("安装商店更新")}
      onClose={() => void updates.confirmStoreInstall(false)}
      onSubmit={() => void updates.confirmStoreInstall(true)}
      size="sm"
      footer={
        <>
          <Button onClick={() => void updates.confirmStoreInstall(false)}>{t("取消")}</Button>
          <Button type="submit" variant="primary">
            {t("已保存，继续更新")}
          </Button>
        </>
      }
    >
      <p class="confirm-text">
        {t("安装更新可能关闭所有工具窗口。请先保存 Markdown、SQL 等内容，并结束 SSH 会话和文件传输，然后继续。")}
      </p>
    </Dialog>
  );
}

/** Self-updater: the confirmation before the restart that starts the installed build. */
export function RestartConfirm({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog
      open={open}
      title={t("重启应用")}
      onClose={onClose}
      onSubmit={() => {
        onClose();
        void updates.restart();
      }}
      size="sm"
      footer={
        <>
          <Button onClick={onClose}>{t("取消")}</Button>
          <Button type="submit" variant="primary">
            {t("立即重启")}
          </Button>
        </>
      }
    >
      <p class="confirm-text">
        {t("重启会关闭所有工具窗口。请先保存 Markdown、SQL 等内容，并结束 SSH 会话和文件传输。")}
      </p>
    </Dialog>
  );
}
