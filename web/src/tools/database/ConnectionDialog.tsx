// The editor of one saved connection: engine, address, credentials, TLS files chosen
// through the native dialog, colour and group; "test" runs the engine's connection test
// with exactly what the form holds.
import { useEffect, useState } from "preact/hooks";
import { FolderOpen, PlugZap, Trash2 } from "lucide-preact";
import { Button, Dialog, EngineMessage, Notice, SegmentedControl, Switch } from "../../components";
import { t } from "../../i18n";
import { Field } from "../../shell/dialogs/Field";
import type { FileFilter } from "../../bridge/files";
import { chooseFile, errorText, testConnection, type Engine, type SslSettings } from "./api";
import { COLORS, DEFAULT_PORT, ENGINE_NAME, targetOf, type Color, type Connection } from "./model";
import { nativeText } from "./texts";

export interface ConnectionDraft {
  conn: Connection;
  port: string;
  timeout: string;
  password: string;
  /** Whether a password is stored in the keychain for this connection now. */
  stored: boolean;
}

const COLOR_NAME: Record<Color, string> = {
  red: "红色",
  orange: "橙色",
  yellow: "黄色",
  green: "绿色",
  blue: "蓝色",
  purple: "紫色",
  pink: "粉色",
};

// No file-type filters: a dialog filter matches extensions only, and SQLite files, keys
// and certificates are often named without one.
const CERT_FILES: FileFilter[] = [];
const KEY_FILES: FileFilter[] = [];
const SQLITE_FILES: FileFilter[] = [];

const NO_SSL: SslSettings = { enabled: false, reject_unauthorized: true, ca_path: "", cert_path: "", key_path: "" };

/** Field problems the page finds before anything is sent. */
export function draftProblems(d: ConnectionDraft): Partial<Record<"port" | "timeout" | "host" | "path", string>> {
  const out: Partial<Record<"port" | "timeout" | "host" | "path", string>> = {};
  if (d.conn.engine === "sqlite") {
    if (!d.conn.path.trim()) out.path = t("请选择数据库文件");
    return out;
  }
  if (!d.conn.host.trim()) out.host = t("请填写主机");
  if (d.port.trim() && !/^\d{1,5}$/.test(d.port.trim())) out.port = t("端口是 1–65535 之间的整数");
  else if (d.port.trim() && (Number(d.port) < 1 || Number(d.port) > 65535)) out.port = t("端口是 1–65535 之间的整数");
  if (d.timeout.trim()) {
    const n = Number(d.timeout);
    if (!Number.isInteger(n) || n < 1 || n > 120) out.timeout = t("连接超时是 1–120 秒之间的整数");
  }
  return out;
}

/** The connection as the draft describes it (port and time-out read from their fields). */
export function draftConnection(d: ConnectionDraft): Connection {
  const port = d.port.trim() ? Number(d.port) : null;
  const timeout = d.timeout.trim() ? Number(d.timeout) * 1000 : null;
  return { ...d.conn, port, connect_timeout_ms: timeout };
}

export interface ConnectionDialogProps {
  draft: ConnectionDraft | null;
  isNew: boolean;
  groups: string[];
  busy: boolean;
  error: string | null;
  onChange: (change: (d: ConnectionDraft) => ConnectionDraft) => void;
  onSave: () => void;
  onDelete: () => void;
  onClose: () => void;
}

export function ConnectionDialog(p: ConnectionDialogProps) {
  const d = p.draft;
  const [test, setTest] = useState<{ kind: "idle" } | { kind: "running" } | { kind: "ok"; text: string } | { kind: "failed"; raw: string }>({ kind: "idle" });
  useEffect(() => setTest({ kind: "idle" }), [d?.conn.id]);
  if (!d) return <Dialog open={false} title="" onClose={p.onClose} />;
  const c = d.conn;
  const problems = draftProblems(d);
  const set = (patch: Partial<Connection>) => p.onChange((x) => ({ ...x, conn: { ...x.conn, ...patch } }));
  const setSsl = (patch: Partial<SslSettings>) => p.onChange((x) => ({ ...x, conn: { ...x.conn, ssl: { ...(x.conn.ssl ?? NO_SSL), ...patch } } }));
  const ssl = c.ssl ?? NO_SSL;
  const server = c.engine !== "sqlite";

  const runTest = async () => {
    if (Object.keys(problems).length) return;
    setTest({ kind: "running" });
    try {
      setTest({ kind: "ok", text: nativeText(await testConnection(targetOf(draftConnection(d), d.password))) });
    } catch (e) {
      setTest({ kind: "failed", raw: errorText(e) });
    }
  };

  const pick = async (title: string, apply: (path: string) => void, filters?: FileFilter[]) => {
    try {
      const path = await chooseFile(title, filters);
      if (path) apply(path);
    } catch (e) {
      setTest({ kind: "failed", raw: errorText(e) });
    }
  };

  const text = (value: string, onInput: (v: string) => void, opts: { placeholder?: string; mono?: boolean; invalid?: boolean; type?: "text" | "password"; autofocus?: boolean } = {}) =>
    (id: string, describedBy: string | undefined) => (
      <input
        id={id}
        type={(opts.type ?? "text") as "text"}
        class={`input${opts.mono ? " input-mono" : ""}`}
        value={value}
        placeholder={opts.placeholder}
        spellcheck={false}
        autocomplete="off"
        autofocus={opts.autofocus}
        aria-invalid={opts.invalid ? "true" : undefined}
        aria-describedby={describedBy}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
      />
    );

  const fileField = (label: string, value: string, onInput: (v: string) => void, filters: FileFilter[], hint?: string, invalid?: string) => (
    <Field label={label} error={invalid} hint={hint}>
      {(id, desc) => (
        <div class="db-file-row">
          {text(value, onInput, { mono: true, invalid: !!invalid })(id, desc)}
          <Button icon={<FolderOpen size={14} />} onClick={() => void pick(label, onInput, filters)} aria-label={t("选择{0}", label)}>
            {t("选择…")}
          </Button>
        </div>
      )}
    </Field>
  );

  return (
    <Dialog
      open
      size="lg"
      class="db-conn-dialog"
      title={p.isNew ? t("新建数据库连接") : t("编辑连接")}
      dismissible={!p.busy}
      onClose={p.onClose}
      onSubmit={() => !Object.keys(problems).length && p.onSave()}
      footer={
        <>
          {!p.isNew && (
            <Button variant="ghost" class="db-danger-text" icon={<Trash2 size={14} />} onClick={p.onDelete} disabled={p.busy}>
              {t("删除连接")}
            </Button>
          )}
          <span class="db-spacer" />
          <Button icon={<PlugZap size={14} />} loading={test.kind === "running"} disabled={!!Object.keys(problems).length} onClick={() => void runTest()}>
            {t("测试连接")}
          </Button>
          <Button onClick={p.onClose} disabled={p.busy}>
            {t("取消")}
          </Button>
          <Button variant="primary" type="submit" loading={p.busy} disabled={!!Object.keys(problems).length}>
            {t("保存")}
          </Button>
        </>
      }
    >
      <div class="db-conn-form">
        {p.error && <Notice tone="danger">{p.error}</Notice>}
        {test.kind === "ok" && <Notice tone="success">{test.text}</Notice>}
        {test.kind === "failed" && (
          <Notice tone="danger">
            <EngineMessage text={test.raw} translate={nativeText} />
          </Notice>
        )}
        <div class="field">
          <span class="field-label">{t("数据库类型")}</span>
          <SegmentedControl<Engine>
            label={t("数据库类型")}
            value={c.engine}
            options={(["postgres", "mysql", "sqlite"] as const).map((e) => ({ value: e, label: ENGINE_NAME[e] }))}
            onChange={(engine) =>
              p.onChange((x) => ({ ...x, conn: { ...x.conn, engine, host: engine !== "sqlite" && !x.conn.host ? "127.0.0.1" : x.conn.host } }))
            }
          />
        </div>
        <div class="db-form-2">
          <Field label={t("名称")} hint={t("留空时使用地址")}>
            {text(c.name, (v) => set({ name: v }), { placeholder: t("例如：订单库（生产）"), autofocus: true })}
          </Field>
          <Field label={t("分组")}>
            {(id, desc) => (
              <>
                <input id={id} class="input" list="db-groups" value={c.group} placeholder={t("例如：生产")} aria-describedby={desc} onInput={(e) => set({ group: (e.target as HTMLInputElement).value })} />
                <datalist id="db-groups">
                  {p.groups.map((g) => (
                    <option value={g} key={g} />
                  ))}
                </datalist>
              </>
            )}
          </Field>
        </div>
        <div class="field">
          <span class="field-label">{t("颜色")}</span>
          <div class="db-colors" role="radiogroup" aria-label={t("颜色")}>
            <button type="button" role="radio" aria-checked={c.color === null} aria-label={t("无颜色")} class={`db-color-pick db-color-none${c.color === null ? " is-on" : ""}`} onClick={() => set({ color: null })} />
            {COLORS.map((col) => (
              <button
                type="button"
                key={col}
                role="radio"
                aria-checked={c.color === col}
                aria-label={t(COLOR_NAME[col])}
                title={t(COLOR_NAME[col])}
                class={`db-color-pick db-color-${col}${c.color === col ? " is-on" : ""}`}
                onClick={() => set({ color: col })}
              />
            ))}
          </div>
        </div>

        {server ? (
          <>
            <div class="db-form-host">
              <Field label={t("主机")} error={problems.host}>
                {text(c.host, (v) => set({ host: v }), { mono: true, placeholder: "127.0.0.1", invalid: !!problems.host })}
              </Field>
              <Field label={t("端口")} error={problems.port}>
                {text(d.port, (v) => p.onChange((x) => ({ ...x, port: v })), { mono: true, placeholder: String(DEFAULT_PORT[c.engine]), invalid: !!problems.port })}
              </Field>
            </div>
            <div class="db-form-2">
              <Field label={t("用户名")}>{text(c.user, (v) => set({ user: v }), { mono: true })}</Field>
              <Field label={t("密码")} hint={d.stored && !d.password ? t("已保存在系统钥匙串；留空则保持不变") : undefined}>
                {text(d.password, (v) => p.onChange((x) => ({ ...x, password: v })), { type: "password", mono: true, placeholder: d.stored ? "••••••" : "" })}
              </Field>
            </div>
            <Switch
              label={t("在系统钥匙串中记住密码")}
              hint={t("不记住时，密码只在这个窗口打开期间使用")}
              checked={c.remember_password}
              onChange={(v) => set({ remember_password: v })}
            />
            <div class="db-form-2">
              <Field label={t("数据库")} hint={t("列出表和字段需要数据库名")}>
                {text(c.database, (v) => set({ database: v }), { mono: true })}
              </Field>
              <Field label={t("连接超时（秒）")} error={problems.timeout} hint={problems.timeout ? undefined : t("留空为 10 秒")}>
                {text(d.timeout, (v) => p.onChange((x) => ({ ...x, timeout: v })), { mono: true, placeholder: "10", invalid: !!problems.timeout })}
              </Field>
            </div>
            <fieldset class="db-tls">
              <legend>TLS</legend>
              <Switch label={t("使用 TLS 加密连接")} checked={ssl.enabled} onChange={(v) => setSsl({ enabled: v })} />
              {ssl.enabled && (
                <>
                  <Switch
                    label={t("校验服务器证书和主机名")}
                    hint={t("关闭后接受任何证书，只适合测试环境")}
                    checked={ssl.reject_unauthorized}
                    onChange={(v) => setSsl({ reject_unauthorized: v })}
                  />
                  {fileField(t("CA 证书"), ssl.ca_path, (v) => setSsl({ ca_path: v }), CERT_FILES, t("PEM 或 DER；留空时只信任系统根证书"))}
                  <div class="db-form-2">
                    {fileField(t("客户端证书"), ssl.cert_path, (v) => setSsl({ cert_path: v }), CERT_FILES, t("PEM"))}
                    {fileField(t("客户端私钥"), ssl.key_path, (v) => setSsl({ key_path: v }), KEY_FILES, t("不加密的 PEM 或 DER 私钥"))}
                  </div>
                </>
              )}
            </fieldset>
          </>
        ) : (
          fileField(t("数据库文件"), c.path, (v) => set({ path: v }), SQLITE_FILES, t("已有的 SQLite 文件；不会新建文件"), problems.path)
        )}
      </div>
    </Dialog>
  );
}
