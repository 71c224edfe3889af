// The request being edited: method, URL, then tabs for query rows, headers,
// authentication, body and settings (proxy, timeout).
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { FileUp, Lock, LockOpen, Wand2 } from "lucide-preact";
import { Button, IconButton, SegmentedControl, Tabs } from "../../components";
import { t } from "../../i18n";
import { chooseFiles, errorText } from "./api";
import { headerProblem, implicitContentType, isFramingHeader } from "./build";
import { CodeEditor } from "./CodeEditor";
import {
  clampTimeout,
  METHODS,
  newId,
  type AuthType,
  type BodyType,
  type FormRow,
  type HeaderRow,
  type RawLanguage,
  type RequestSetup,
  type Row,
} from "./model";
import { RowsTable } from "./RowsTable";
import { proxyHasCredentials, urlHasPassword } from "./secrets";
import { rowsFromUrl, substitute, urlFromRows } from "./url";

type Section = "params" | "headers" | "auth" | "body" | "settings";

export interface RequestEditorProps {
  setup: RequestSetup;
  onChange: (setup: RequestSetup) => void;
  vars: ReadonlyMap<string, string>;
  unknown: string[];
  /** The send/cancel and save buttons, placed after the URL. */
  actions: ComponentChildren;
  /** Put the focus in the URL field when the editor opens (a request just made). */
  focusUrl?: boolean;
}

const count = (rows: Row[]) => rows.filter((r) => r.enabled && r.key !== "").length;

export function RequestEditor({ setup, onChange, vars, unknown, actions, focusUrl = false }: RequestEditorProps) {
  const [section, setSection] = useState<Section>("params");
  const urlField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focusUrl) urlField.current?.focus();
  }, []);
  const set = (patch: Partial<RequestSetup>) => onChange({ ...setup, ...patch });
  const setBody = (patch: Partial<RequestSetup["body"]>) => set({ body: { ...setup.body, ...patch } });
  const setAuth = (patch: Partial<RequestSetup["auth"]>) => set({ auth: { ...setup.auth, ...patch } });

  const badge = (label: string, n: number) => (n > 0 ? `${label} (${n})` : label);
  const sections = [
    { key: "params" as const, label: badge(t("查询参数"), count(setup.query)) },
    { key: "headers" as const, label: badge(t("请求头"), count(setup.headers)) },
    { key: "auth" as const, label: t("鉴权") },
    { key: "body" as const, label: t("正文") },
    { key: "settings" as const, label: t("设置") },
  ];
  const resolved = substitute(setup.url, vars);
  const urlPassword = urlHasPassword(setup.url);

  return (
    <section class="request-editor" aria-label={t("请求")}>
      <div class="url-bar">
        <select
          class={`field method-select method-${setup.method.toLowerCase()}`}
          aria-label={t("请求方法")}
          value={setup.method}
          onChange={(e) => set({ method: (e.target as HTMLSelectElement).value })}
        >
          {METHODS.map((m) => (
            <option value={m} key={m}>
              {m}
            </option>
          ))}
        </select>
        <input
          ref={urlField}
          class="field url-input mono"
          aria-label={t("请求地址")}
          placeholder={t("输入请求地址，例如 https://api.example.com/users?page=1")}
          value={setup.url}
          spellcheck={false}
          onInput={(e) => {
            const url = (e.target as HTMLInputElement).value;
            set({ url, query: rowsFromUrl(url, setup.query) });
          }}
        />
        {actions}
      </div>
      {(resolved !== setup.url || unknown.length > 0 || urlPassword) && (
        <div class="url-hints">
          {resolved !== setup.url && (
            <span class="url-resolved mono" title={t("代入变量后的地址")}>
              → {resolved}
            </span>
          )}
          {unknown.length > 0 && (
            <span class="url-unknown" role="status">
              {t("当前环境未定义的变量：{0}", unknown.join(", "))}
            </span>
          )}
          {urlPassword && (
            <span class="url-secret" role="status">
              {t("地址里的密码以 Basic 鉴权发送，存入系统凭据存储，不写入工作区文件。")}
            </span>
          )}
        </div>
      )}
      <Tabs items={sections} value={section} onChange={setSection} label={t("请求内容")} class="request-tabs">
        {section === "params" && (
          <RowsTable<Row>
            label={t("查询参数")}
            rows={setup.query}
            make={(id) => ({ id, key: "", value: "", enabled: true })}
            onChange={(query) => set({ query, url: urlFromRows(setup.url, query) })}
          />
        )}
        {section === "headers" && <HeadersSection setup={setup} set={set} />}
        {section === "auth" && <AuthSection setup={setup} setAuth={setAuth} />}
        {section === "body" && <BodySection setup={setup} setBody={setBody} vars={vars} />}
        {section === "settings" && <SettingsSection setup={setup} set={set} />}
      </Tabs>
    </section>
  );
}

function HeadersSection({ setup, set }: { setup: RequestSetup; set: (p: Partial<RequestSetup>) => void }) {
  const implicit = implicitContentType(setup);
  return (
    <>
      <RowsTable<HeaderRow>
        label={t("请求头")}
        rows={setup.headers}
        make={(id) => ({ id, key: "", value: "", enabled: true, secret: false })}
        onChange={(headers) => set({ headers })}
        valueType={(r) => (r.secret ? "password" : "text")}
        problem={(r) => {
          if (!r.enabled) return null;
          const p = headerProblem(r.key, r.value);
          return p ? t(p[0], p[1]) : null;
        }}
        note={(r) => (r.enabled && isFramingHeader(r.key) ? t("{0} 由正文决定，这一行不会发送。", r.key.trim()) : null)}
        renderExtra={(row, up, blank) =>
          !blank && (
            <IconButton
              size="sm"
              class={row.secret ? "is-on" : ""}
              label={row.secret ? t("取消机密：{0}", row.key || t("空名称")) : t("标为机密：{0}", row.key || t("空名称"))}
              title={row.secret ? t("机密：值存入系统凭据存储，不写入工作区文件") : t("标为机密")}
              aria-pressed={row.secret}
              icon={row.secret ? <Lock size={14} /> : <LockOpen size={14} />}
              onClick={() => up({ secret: !row.secret })}
            />
          )
        }
      />
      {implicit && <p class="section-note muted">{t("正文会自动添加 Content-Type: {0}", implicit)}</p>}
    </>
  );
}

function AuthSection({ setup, setAuth }: { setup: RequestSetup; setAuth: (p: Partial<RequestSetup["auth"]>) => void }) {
  const kinds: { value: AuthType; label: string }[] = [
    { value: "none", label: t("无") },
    { value: "bearer", label: "Bearer Token" },
    { value: "basic", label: "Basic Auth" },
  ];
  return (
    <div class="form-section">
      <SegmentedControl options={kinds} value={setup.auth.type} onChange={(type) => setAuth({ type })} label={t("鉴权方式")} />
      {setup.auth.type === "none" && <p class="muted">{t("这个请求不带鉴权信息。")}</p>}
      {setup.auth.type === "bearer" && (
        <label class="form-field">
          <span>{t("令牌")}</span>
          <input
            class="field mono"
            type="password"
            value={setup.auth.token}
            spellcheck={false}
            autocomplete="off"
            onInput={(e) => setAuth({ token: (e.target as HTMLInputElement).value })}
          />
        </label>
      )}
      {setup.auth.type === "basic" && (
        <>
          <label class="form-field">
            <span>{t("用户名")}</span>
            <input class="field mono" value={setup.auth.username} spellcheck={false} autocomplete="off" onInput={(e) => setAuth({ username: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="form-field">
            <span>{t("密码")}</span>
            <input class="field mono" type="password" value={setup.auth.password} autocomplete="off" onInput={(e) => setAuth({ password: (e.target as HTMLInputElement).value })} />
          </label>
        </>
      )}
      {setup.auth.type !== "none" && <p class="section-note muted">{t("令牌和密码存入系统凭据存储，不写入工作区文件。可以用 {{变量}}。")}</p>}
    </div>
  );
}

function BodySection({ setup, setBody, vars }: { setup: RequestSetup; setBody: (p: Partial<RequestSetup["body"]>) => void; vars: ReadonlyMap<string, string> }) {
  const [pickError, setPickError] = useState<string | null>(null);
  const kinds: { value: BodyType; label: string }[] = [
    { value: "none", label: t("无") },
    { value: "json", label: "JSON" },
    { value: "raw", label: t("文本") },
    { value: "form", label: "x-www-form-urlencoded" },
    { value: "multipart", label: "form-data" },
  ];
  const languages: { value: RawLanguage; label: string }[] = [
    { value: "text", label: t("纯文本") },
    { value: "json", label: "JSON" },
    { value: "xml", label: "XML" },
    { value: "html", label: "HTML" },
    { value: "javascript", label: "JavaScript" },
  ];
  let jsonError: string | null = null;
  if (setup.body.type === "json" && setup.body.json.trim() !== "") {
    try {
      JSON.parse(substitute(setup.body.json, vars));
    } catch (e) {
      jsonError = errorText(e);
    }
  }
  // Several files chosen for one row become that row and rows of the same name after it.
  const pick = async (row: FormRow) => {
    setPickError(null);
    try {
      const paths = await chooseFiles(t("选择要上传的文件"));
      if (paths.length === 0) return;
      const key = row.key || baseName(paths[0]!);
      const rows = setup.body.multipart;
      const at = rows.findIndex((r) => r.id === row.id);
      const picked: FormRow[] = paths.map((value, i) => ({ ...(i === 0 ? row : { ...row, id: newId() }), key, value, valueType: "file" }));
      setBody({ multipart: at < 0 ? [...rows, ...picked] : [...rows.slice(0, at), ...picked, ...rows.slice(at + 1)] });
    } catch (e) {
      setPickError(errorText(e));
    }
  };
  return (
    <div class="body-section">
      <div class="body-toolbar">
        <SegmentedControl options={kinds} value={setup.body.type} onChange={(type) => setBody({ type })} label={t("正文类型")} />
        {setup.body.type === "raw" && (
          <select
            class="field field-sm"
            aria-label={t("文本语言")}
            value={setup.body.rawLanguage}
            onChange={(e) => setBody({ rawLanguage: (e.target as HTMLSelectElement).value as RawLanguage })}
          >
            {languages.map((l) => (
              <option value={l.value} key={l.value}>
                {l.label}
              </option>
            ))}
          </select>
        )}
        {setup.body.type === "json" && (
          <Button
            size="sm"
            variant="ghost"
            icon={<Wand2 size={14} />}
            disabled={jsonError !== null || setup.body.json.trim() === "" || setup.body.json.includes("{{")}
            onClick={() => setBody({ json: JSON.stringify(JSON.parse(setup.body.json), null, 2) })}
          >
            {t("格式化")}
          </Button>
        )}
      </div>
      {setup.body.type === "none" && <p class="muted body-empty">{t("这个请求没有正文。")}</p>}
      {setup.body.type === "json" && (
        <>
          <div class="body-editor">
            <CodeEditor language="json" label={t("JSON 正文")} value={setup.body.json} onChange={(json) => setBody({ json })} placeholder='{ "key": "value" }' />
          </div>
          {jsonError && (
            <p class="field-problem" role="alert">
              {t("JSON 格式有误：{0}", jsonError)}
            </p>
          )}
        </>
      )}
      {setup.body.type === "raw" && (
        <div class="body-editor">
          <CodeEditor
            language={setup.body.rawLanguage === "json" ? "json" : "text"}
            label={t("文本正文")}
            value={setup.body.raw}
            onChange={(raw) => setBody({ raw })}
          />
        </div>
      )}
      {setup.body.type === "form" && (
        <RowsTable<Row> label={t("表单字段")} rows={setup.body.form} make={(id) => ({ id, key: "", value: "", enabled: true })} onChange={(form) => setBody({ form })} />
      )}
      {setup.body.type === "multipart" && (
        <>
          <RowsTable<FormRow>
            label={t("表单字段")}
            rows={setup.body.multipart}
            make={(id) => ({ id, key: "", value: "", enabled: true, valueType: "text" })}
            onChange={(multipart) => setBody({ multipart })}
            renderValue={(row, up, blank) =>
              row.valueType === "file" ? (
                <span class="file-value">
                  <span class="file-path mono" title={row.value}>
                    {row.value || t("未选择文件")}
                  </span>
                  <Button size="sm" icon={<FileUp size={14} />} onClick={() => void pick(row)}>
                    {row.value ? t("更换") : t("选择文件")}
                  </Button>
                </span>
              ) : (
                <input
                  class="field rows-input mono"
                  value={row.value}
                  placeholder={t("值")}
                  aria-label={blank ? t("新行的{0}", t("值")) : t("{0} 的值", row.key || t("空名称"))}
                  onInput={(e) => up({ value: (e.target as HTMLInputElement).value })}
                />
              )
            }
            renderExtra={(row, up) => (
              <select
                class="field field-sm"
                aria-label={t("{0} 的类型", row.key || t("新行"))}
                value={row.valueType}
                onChange={(e) => up({ valueType: (e.target as HTMLSelectElement).value as FormRow["valueType"], value: "" })}
              >
                <option value="text">{t("文本")}</option>
                <option value="file">{t("文件")}</option>
              </select>
            )}
          />
          {pickError && (
            <p class="field-problem" role="alert">
              {pickError}
            </p>
          )}
        </>
      )}
    </div>
  );
}

function SettingsSection({ setup, set }: { setup: RequestSetup; set: (p: Partial<RequestSetup>) => void }) {
  return (
    <div class="form-section">
      <SegmentedControl
        label={t("代理")}
        options={[
          { value: "system", label: t("跟随系统代理") },
          { value: "custom", label: t("自定义代理") },
        ]}
        value={setup.proxy.mode}
        onChange={(mode) => set({ proxy: { ...setup.proxy, mode } })}
      />
      {setup.proxy.mode === "custom" && (
        <label class="form-field">
          <span>{t("代理地址")}</span>
          <input
            class="field mono"
            value={setup.proxy.url}
            placeholder="http://127.0.0.1:8080"
            spellcheck={false}
            onInput={(e) => set({ proxy: { ...setup.proxy, url: (e.target as HTMLInputElement).value } })}
          />
          {proxyHasCredentials(setup.proxy.url) && <span class="section-note muted">{t("代理地址带有账号信息，将存入系统凭据存储。")}</span>}
        </label>
      )}
      <label class="form-field form-field-inline">
        <span>{t("超时（秒）")}</span>
        <input
          class="field timeout-input"
          type="number"
          min={1}
          max={120}
          value={setup.timeoutSeconds}
          onChange={(e) => set({ timeoutSeconds: clampTimeout(Number((e.target as HTMLInputElement).value)) })}
        />
        <span class="muted">{t("1 到 120 秒，包括连接、发送和读取响应。")}</span>
      </label>
    </div>
  );
}

function baseName(path: string): string {
  return path.split(/[\\/]/).pop() || "file";
}
