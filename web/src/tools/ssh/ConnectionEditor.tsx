// The editor of one saved connection: every profile field, the native refusal under the
// field it is about, the secret with its "remember" choice and the keychain status.
import { Copy, FolderOpen, Play, Save, Trash2 } from "lucide-preact";
import { Button, Notice, SegmentedControl, Switch } from "../../components";
import { t } from "../../i18n";
import { Field } from "../../shell/dialogs/Field";
import type { SshAuth, SshConnection } from "./api";
import { IS_MAC, shortcutText } from "./keys";
import type { EditorField } from "./texts";

export type FieldErrors = Partial<Record<EditorField, string>>;

/** What the form holds: the profile, with port and time-out as typed. */
export interface Draft {
  profile: SshConnection;
  port: string;
  timeoutSeconds: string;
  secret: string;
  remember: boolean;
}

export type CredentialStatus = "unknown" | "checking" | "stored" | "missing" | "error";

export interface EditorProps {
  draft: Draft;
  isNew: boolean;
  busy: boolean;
  errors: FieldErrors;
  formError: string | null;
  credential: CredentialStatus;
  /** Changes are functions of the latest draft: two inputs in one frame must not undo each other. */
  onUpdate: (change: (draft: Draft) => Draft) => void;
  onConnect: () => void;
  onSave: () => void;
  onDuplicate: () => void;
  onDelete: () => void;
  onChooseKey: () => void;
  onClearCredential: () => void;
}

export function ConnectionEditor(p: EditorProps) {
  const { draft, errors } = p;
  const c = draft.profile;
  const set = (patch: Partial<SshConnection>) => p.onUpdate((d) => ({ ...d, profile: { ...d.profile, ...patch } }));
  const setDraft = (patch: Partial<Draft>) => p.onUpdate((d) => ({ ...d, ...patch }));
  const isKey = c.auth === "private_key";
  const secretLabel = isKey ? t("私钥口令") : t("密码");
  const title = p.isNew ? t("新建连接") : c.name || t("未命名连接");
  const invalid = (f: EditorField) => (errors[f] ? "true" : undefined);
  const text = (f: EditorField, value: string, onInput: (v: string) => void, options: { placeholder?: string; mono?: boolean; autofocus?: boolean } = {}) =>
    (id: string, describedBy: string | undefined) => (
      <input
        id={id}
        class={`input${options.mono ? " input-mono" : ""}`}
        value={value}
        placeholder={options.placeholder}
        autofocus={options.autofocus}
        spellcheck={false}
        autocomplete="off"
        autocapitalize="off"
        aria-invalid={invalid(f)}
        aria-describedby={describedBy}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
      />
    );

  return (
    <form
      class="ssh-editor"
      aria-label={t("连接设置")}
      onSubmit={(e) => {
        e.preventDefault();
        p.onConnect();
      }}
    >
      <header class="ssh-editor-head">
        <div class="ssh-editor-title">
          <h2>{title}</h2>
          {!p.isNew && (
            <p class="muted mono">
              {c.username}@{c.host}:{c.port}
            </p>
          )}
        </div>
        <div class="ssh-editor-actions">
          {!p.isNew && (
            <>
              <Button variant="ghost" size="sm" icon={<Copy size={14} />} disabled={p.busy} onClick={p.onDuplicate}>
                {t("创建副本")}
              </Button>
              <Button variant="ghost" size="sm" icon={<Trash2 size={14} />} disabled={p.busy} onClick={p.onDelete} class="ssh-danger-text">
                {t("删除")}
              </Button>
            </>
          )}
          <Button size="sm" icon={<Save size={14} />} disabled={p.busy} onClick={p.onSave} title={`${t("保存")} (${shortcutText("S")})`}>
            {t("保存")}
          </Button>
          <Button variant="primary" size="sm" type="submit" icon={<Play size={14} />} loading={p.busy} title={`${t("连接")} (${IS_MAC ? "⌘↩" : "Ctrl+Shift+Enter"})`}>
            {t("连接")}
          </Button>
        </div>
      </header>

      {p.formError && <Notice tone="danger">{p.formError}</Notice>}

      <section class="ssh-form" aria-label={t("服务器")}>
        <div class="ssh-form-wide">
          <Field label={t("名称")} error={errors.name} hint={t("留空时使用“用户名@主机”")}>
            {text("name", c.name, (v) => set({ name: v }), { placeholder: c.username && c.host ? `${c.username}@${c.host}` : t("例如：生产服务器") })}
          </Field>
        </div>
        <div class="ssh-form-host">
          <Field label={t("主机")} error={errors.host}>
            {text("host", c.host, (v) => set({ host: v }), { placeholder: "example.com", mono: true, autofocus: p.isNew })}
          </Field>
          <Field label={t("端口")} error={errors.port}>
            {(id, d) => (
              <input
                id={id}
                class="input input-mono"
                inputMode="numeric"
                value={draft.port}
                aria-invalid={invalid("port")}
                aria-describedby={d}
                onInput={(e) => setDraft({ port: (e.target as HTMLInputElement).value })}
              />
            )}
          </Field>
        </div>
        <Field label={t("用户名")} error={errors.username}>
          {text("username", c.username, (v) => set({ username: v }), { placeholder: "root", mono: true })}
        </Field>
        <div class="field">
          <span class="field-label">{t("认证方式")}</span>
          <SegmentedControl<SshAuth>
            label={t("认证方式")}
            value={c.auth}
            options={[
              { value: "password", label: t("密码") },
              { value: "private_key", label: t("私钥") },
            ]}
            onChange={(auth) => p.onUpdate((d) => ({ ...d, profile: { ...d.profile, auth, private_key_path: auth === "private_key" ? d.profile.private_key_path : null } }))}
          />
        </div>
        {isKey && (
          <div class="ssh-form-wide">
            <Field label={t("私钥文件")} error={errors.private_key_path}>
              {(id, d) => (
                <div class="input-row">
                  <input
                    id={id}
                    class="input input-mono"
                    value={c.private_key_path ?? ""}
                    placeholder="~/.ssh/id_ed25519"
                    spellcheck={false}
                    aria-invalid={invalid("private_key_path")}
                    aria-describedby={d}
                    onInput={(e) => {
                      const v = (e.target as HTMLInputElement).value;
                      set({ private_key_path: v === "" ? null : v });
                    }}
                  />
                  <Button icon={<FolderOpen size={14} />} onClick={p.onChooseKey}>
                    {t("选择文件…")}
                  </Button>
                </div>
              )}
            </Field>
          </div>
        )}
        <div class="ssh-form-wide ssh-secret">
          <Field
            label={secretLabel}
            hint={
              isKey
                ? t("私钥没有口令时留空")
                : c.credential_saved && !p.isNew
                  ? t("留空则使用系统钥匙串中保存的密码")
                  : undefined
            }
          >
            {(id, d) => (
              <input
                id={id}
                type="password"
                class="input"
                value={draft.secret}
                autocomplete="off"
                aria-describedby={d}
                onInput={(e) => setDraft({ secret: (e.target as HTMLInputElement).value })}
              />
            )}
          </Field>
          <Switch
            checked={draft.remember}
            onChange={(remember) => setDraft({ remember })}
            label={isKey ? t("在系统钥匙串中记住口令") : t("在系统钥匙串中记住密码")}
            hint={t("关闭时，输入的内容只用于这一次连接")}
          />
          {!p.isNew && c.credential_saved && (
            <div class="ssh-credential" role="status">
              <span class={`ssh-credential-dot is-${p.credential}`} aria-hidden="true" />
              <span>
                {p.credential === "checking"
                  ? t("正在检查系统钥匙串…")
                  : p.credential === "stored"
                    ? isKey
                      ? t("口令已保存在系统钥匙串")
                      : t("密码已保存在系统钥匙串")
                    : p.credential === "missing"
                      ? t("系统钥匙串中找不到保存的内容，请重新输入")
                      : p.credential === "error"
                        ? t("无法读取系统钥匙串的状态")
                        : t("已保存凭据")}
              </span>
              <Button variant="ghost" size="sm" disabled={p.busy} onClick={p.onClearCredential}>
                {t("清除")}
              </Button>
            </div>
          )}
        </div>
      </section>

      <section class="ssh-form" aria-label={t("高级")}>
        <h3 class="ssh-form-heading">{t("高级")}</h3>
        <Field label={t("连接超时（秒）")} error={errors.connect_timeout_ms}>
          {(id, d) => (
            <input
              id={id}
              class="input input-mono"
              inputMode="numeric"
              value={draft.timeoutSeconds}
              aria-invalid={invalid("connect_timeout_ms")}
              aria-describedby={d}
              onInput={(e) => setDraft({ timeoutSeconds: (e.target as HTMLInputElement).value })}
            />
          )}
        </Field>
        <Field label={t("初始远程目录")} error={errors.initial_remote_path} hint={t("文件浏览从这里开始，例如 ~/ 或 /var/log")}>
          {text("initial_remote_path", c.initial_remote_path ?? "", (v) => set({ initial_remote_path: v === "" ? null : v }), { placeholder: "~", mono: true })}
        </Field>
      </section>
    </form>
  );
}
