// The question about an unknown host key: one at a time, with the host, the port, the
// key's algorithm and its SHA-256 fingerprint. Escape and the close button reject.
import { ShieldQuestion } from "lucide-preact";
import { Button, Dialog } from "../../components";
import { t } from "../../i18n";
import type { HostChallenge, HostKeyDecision } from "./api";

export function HostKeyDialog({
  challenge,
  name,
  busy,
  waiting,
  onDecide,
}: {
  challenge: HostChallenge | null;
  name: string;
  busy: boolean;
  /** Questions after this one. */
  waiting: number;
  onDecide: (decision: HostKeyDecision) => void;
}) {
  const c = challenge;
  return (
    <Dialog open={!!c} title={t("确认主机密钥")} onClose={() => onDecide("reject")} dismissible={!busy} size="md">
      {c && (
        <div class="ssh-hostkey">
          <p class="ssh-hostkey-lead">
            <ShieldQuestion size={18} aria-hidden="true" />
            <span>{t("第一次连接到这台服务器（{0}）。请与服务器管理员核对下面的指纹，确认无误后再继续。", name)}</span>
          </p>
          <dl class="ssh-facts">
            <dt>{t("主机")}</dt>
            <dd class="mono">
              {c.host}:{c.port}
            </dd>
            <dt>{t("算法")}</dt>
            <dd class="mono">{c.algorithm}</dd>
            <dt>{t("SHA-256 指纹")}</dt>
            <dd class="mono ssh-fingerprint" aria-label={t("SHA-256 指纹")}>
              {c.fingerprint_sha256}
            </dd>
          </dl>
          {waiting > 0 && <p class="muted">{t("还有 {0} 个主机密钥等待确认", waiting)}</p>}
          <div class="ssh-hostkey-buttons">
            <Button variant="ghost" autofocus disabled={busy} onClick={() => onDecide("reject")}>
              {t("拒绝")}
            </Button>
            <div class="grow" />
            <Button disabled={busy} onClick={() => onDecide("once")}>
              {t("仅本次信任")}
            </Button>
            <Button variant="primary" disabled={busy} onClick={() => onDecide("save")}>
              {t("信任并保存")}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}
