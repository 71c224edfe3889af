// Environments and their variables. Edits apply at once (the workspace saves itself);
// a variable marked secret keeps its value in the system's secret store.
import { useState } from "preact/hooks";
import { Lock, LockOpen, Plus, Trash2 } from "lucide-preact";
import { Button, Dialog, IconButton } from "../../components";
import { t } from "../../i18n";
import { newId, type Environment, type Variable, type Workspace } from "./model";
import { RowsTable } from "./RowsTable";
import { urlHasPassword } from "./secrets";

export interface EnvironmentsDialogProps {
  open: boolean;
  ws: Workspace;
  onChange: (ws: Workspace) => void;
  onClose: () => void;
}

export function EnvironmentsDialog({ open, ws, onChange, onClose }: EnvironmentsDialogProps) {
  const [selected, setSelected] = useState<string | null>(null);
  const env = ws.environments.find((e) => e.id === selected) ?? ws.environments[0] ?? null;
  const update = (next: Environment) => onChange({ ...ws, environments: ws.environments.map((e) => (e.id === next.id ? next : e)) });
  const add = () => {
    const created: Environment = { id: newId(), name: t("新环境 {0}", ws.environments.length + 1), variables: [] };
    onChange({ ...ws, environments: [...ws.environments, created], activeEnvironmentId: ws.activeEnvironmentId ?? created.id });
    setSelected(created.id);
  };
  const remove = (id: string) => {
    const rest = ws.environments.filter((e) => e.id !== id);
    onChange({ ...ws, environments: rest, activeEnvironmentId: ws.activeEnvironmentId === id ? null : ws.activeEnvironmentId });
    setSelected(rest[0]?.id ?? null);
  };

  return (
    <Dialog open={open} title={t("环境")} description={t("变量写作 {{名称}}，在地址、参数、请求头、鉴权和正文里代入当前环境的值。")} onClose={onClose} size="lg" class="env-dialog" footer={<Button variant="primary" onClick={onClose}>{t("完成")}</Button>}>
      <div class="env-layout">
        <div class="env-list">
          {ws.environments.length > 0 && (
            <div class="env-options" role="listbox" aria-label={t("环境列表")}>
              {ws.environments.map((e) => (
                <button
                  type="button"
                  role="option"
                  aria-selected={env?.id === e.id}
                  class={`env-item${env?.id === e.id ? " is-selected" : ""}`}
                  key={e.id}
                  onClick={() => setSelected(e.id)}
                >
                  <span class="env-name">{e.name || t("未命名")}</span>
                  {ws.activeEnvironmentId === e.id && <span class="env-active">{t("当前")}</span>}
                </button>
              ))}
            </div>
          )}
          <Button size="sm" variant="ghost" icon={<Plus size={14} />} onClick={add}>
            {t("新建环境")}
          </Button>
        </div>
        <div class="env-detail">
          {env ? (
            <>
              <div class="env-head">
                <input
                  class="field env-name-input"
                  aria-label={t("环境名称")}
                  value={env.name}
                  onInput={(e) => update({ ...env, name: (e.target as HTMLInputElement).value })}
                />
                <Button
                  size="sm"
                  variant={ws.activeEnvironmentId === env.id ? "secondary" : "primary"}
                  disabled={ws.activeEnvironmentId === env.id}
                  onClick={() => onChange({ ...ws, activeEnvironmentId: env.id })}
                >
                  {ws.activeEnvironmentId === env.id ? t("正在使用") : t("设为当前环境")}
                </Button>
                <IconButton label={t("删除环境 {0}", env.name)} icon={<Trash2 size={15} />} onClick={() => remove(env.id)} />
              </div>
              <RowsTable<Variable>
                label={t("变量")}
                keyLabel={t("变量名")}
                rows={env.variables}
                make={(id) => ({ id, key: "", value: "", enabled: true, secret: false })}
                onChange={(variables) => update({ ...env, variables })}
                valueType={(r) => (r.secret ? "password" : "text")}
                note={(r) => (!r.secret && urlHasPassword(r.value) ? t("值里的地址带有密码：标为机密，它就不写入工作区文件。") : null)}
                renderExtra={(row, up, blank) =>
                  !blank && (
                    <IconButton
                      size="sm"
                      class={row.secret ? "is-on" : ""}
                      label={row.secret ? t("取消机密：{0}", row.key || t("空名称")) : t("标为机密：{0}", row.key || t("空名称"))}
                      aria-pressed={row.secret}
                      icon={row.secret ? <Lock size={14} /> : <LockOpen size={14} />}
                      onClick={() => up({ secret: !row.secret })}
                    />
                  )
                }
              />
              <p class="section-note muted">{t("标为机密的变量存入系统凭据存储，不写入工作区文件。")}</p>
            </>
          ) : (
            <div class="env-empty muted">{t("还没有环境。新建一个环境来保存地址、令牌等变量。")}</div>
          )}
        </div>
      </div>
    </Dialog>
  );
}

