// Hashes of a text (as UTF-8) or of a file, with HMAC for the SHA families and a check
// against the hash the user expects.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { CircleCheck, CircleX, FolderOpen, Square } from "lucide-preact";
import { Button, Notice, SegmentedControl } from "../../components";
import { openFilesDialog } from "../../bridge/files";
import { t, useLanguage } from "../../i18n";
import { encodeText, InputError } from "./bytes";
import { base64Decode, hexDecode } from "./encodings";
import { Cancelled, hashFile, type Progress } from "./file-hash";
import { errorText } from "./FileTool";
import { formatDigest, hashBytes, hashInfo, HASH_IDS, HASHES, parseExpected, sameBytes, type DigestFormat, type HashId } from "./hashes";
import { usePersisted } from "./persist";
import { FileCallError, formatSize, Options, TextBox, ValueRow } from "./ui";

type Source = "text" | "file";
type KeyEncoding = "text" | "hex" | "base64";

type FileRun =
  | { kind: "idle" }
  | { kind: "running"; path: string; progress: Progress; started: number; ids: HashId[] }
  | { kind: "done"; path: string; size: number; digests: [HashId, Uint8Array][]; ms: number; hmac: boolean }
  | { kind: "cancelled"; path: string }
  | { kind: "failed"; path: string; error: string };

export function HashTool() {
  const language = useLanguage();
  const [source, setSource] = usePersisted<Source>("hash", "source", "text", ["text", "file"]);
  const [text, setText] = usePersisted("hash", "text", "");
  const [chosen, setChosen] = usePersisted("hash", "algorithms", ["md5", "sha1", "sha256", "sha512"] as string[]);
  const [format, setFormat] = usePersisted<DigestFormat>("hash", "format", "hex", ["hex", "HEX", "base64"]);
  const [keyEncoding, setKeyEncoding] = usePersisted<KeyEncoding>("hash", "keyEncoding", "text", ["text", "hex", "base64"]);
  const [expected, setExpected] = usePersisted("hash", "expected", "");
  // The HMAC key is a secret: this window only.
  const [key, setKey] = useState("");
  const [run, setRun] = useState<FileRun>({ kind: "idle" });
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);

  const ids = HASH_IDS.filter((id) => chosen.includes(id));
  const toggle = (id: HashId) => setChosen(chosen.includes(id) ? chosen.filter((x) => x !== id) : [...chosen, id]);

  const keyBytes = useMemo((): { bytes?: Uint8Array; error?: string } => {
    if (!key) return {};
    try {
      return { bytes: keyEncoding === "text" ? new TextEncoder().encode(key) : keyEncoding === "hex" ? hexDecode(key) : base64Decode(key) };
    } catch (e) {
      return { error: t("HMAC 密钥无效：{0}", (e as Error).message) };
    }
  }, [key, keyEncoding, language]);
  const hmac = !!keyBytes.bytes;

  const textDigests = useMemo((): { digests: [HashId, Uint8Array | null][]; error?: string } => {
    if (source !== "text" || keyBytes.error) return { digests: [] };
    let bytes: Uint8Array;
    try {
      bytes = encodeText(text);
    } catch (e) {
      if (e instanceof InputError) return { digests: [], error: e.message };
      throw e;
    }
    return { digests: ids.map((id) => [id, hmac && !hashInfo(id).hmac ? null : hashBytes(id, bytes, keyBytes.bytes)]) };
  }, [source, text, chosen.join(","), keyBytes, language]);

  const chooseFile = async () => {
    let paths: string[];
    try {
      paths = await openFilesDialog({ title: t("选择要计算哈希的文件"), multiple: false });
    } catch (e) {
      setRun({ kind: "failed", path: "", error: errorText(e) });
      return;
    }
    if (paths[0]) void start(paths[0]);
  };

  const start = async (path: string) => {
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    const runIds = ids.filter((id) => !hmac || hashInfo(id).hmac);
    const started = performance.now();
    setRun({ kind: "running", path, progress: { done: 0, size: 0 }, started, ids: runIds });
    let lastPaint = 0;
    let last: Progress = { done: 0, size: 0 };
    try {
      const digests = await hashFile(
        path,
        runIds,
        keyBytes.bytes,
        (progress) => {
          last = progress;
          const now = performance.now();
          if (now - lastPaint < 100 && progress.done < progress.size) return;
          lastPaint = now;
          if (!controller.signal.aborted) setRun({ kind: "running", path, progress, started, ids: runIds });
        },
        controller.signal,
      );
      if (abort.current !== controller) return;
      setRun({ kind: "done", path, size: last.size, digests, ms: performance.now() - started, hmac });
    } catch (e) {
      if (abort.current !== controller) return;
      setRun(e instanceof Cancelled ? { kind: "cancelled", path } : { kind: "failed", path, error: errorText(e) });
    }
  };

  const cancel = () => abort.current?.abort();

  const rows: [HashId, Uint8Array | null][] =
    source === "text" ? textDigests.digests : run.kind === "done" ? ids.map((id) => [id, run.digests.find(([d]) => d === id)?.[1] ?? null]) : [];
  const expectedBytes = expected.trim() ? parseExpected(expected) : null;
  const matched = expectedBytes ? rows.find(([, d]) => d && sameBytes(d, expectedBytes)) : undefined;
  const label = (id: HashId) => (hmac && hashInfo(id).hmac ? `HMAC-${hashInfo(id).label}` : hashInfo(id).label);

  return (
    <div class="dev-tool">
      <Options label={t("选项")}>
        <SegmentedControl
          label={t("输入来源")}
          value={source}
          onChange={setSource}
          options={[
            { value: "text", label: t("文本") },
            { value: "file", label: t("文件") },
          ]}
        />
        <SegmentedControl
          label={t("输出格式")}
          value={format}
          onChange={setFormat}
          options={[
            { value: "hex", label: t("十六进制小写") },
            { value: "HEX", label: t("十六进制大写") },
            { value: "base64", label: "Base64" },
          ]}
        />
      </Options>
      <fieldset class="dev-chips">
        <legend class="dev-label">{t("算法")}</legend>
        {HASHES.map((h) => (
          <label class={`dev-chip${chosen.includes(h.id) ? " is-on" : ""}`}>
            <input type="checkbox" checked={chosen.includes(h.id)} onChange={() => toggle(h.id)} />
            {h.label}
          </label>
        ))}
      </fieldset>
      {source === "text" ? (
        <TextBox label={t("文本（按 UTF-8 计算）")} value={text} onInput={setText} rows={5} placeholder={t("输入要计算哈希的文本")} invalid={!!textDigests.error} />
      ) : (
        <div class="dev-file-run">
          <div class="dev-actions">
            <Button variant="primary" icon={<FolderOpen size={14} />} onClick={() => void chooseFile()} disabled={run.kind === "running" || ids.length === 0}>
              {t("选择文件并计算…")}
            </Button>
            {run.kind === "running" && (
              <Button icon={<Square size={14} />} onClick={cancel}>
                {t("取消")}
              </Button>
            )}
            {(run.kind === "done" || run.kind === "cancelled" || run.kind === "failed") && run.path && (
              <Button onClick={() => void start(run.path)}>{t("重新计算")}</Button>
            )}
          </div>
          {run.kind === "running" && <RunProgress run={run} />}
          {run.kind !== "idle" && run.path && (
            <p class="dev-meta">
              <span class="mono selectable">{run.path}</span>
              {run.kind === "done" && <> · {formatSize(run.size)} · {t("用时 {0} 秒", (run.ms / 1000).toFixed(2))}</>}
            </p>
          )}
          {run.kind === "cancelled" && <Notice tone="warning">{t("已取消计算")}</Notice>}
          {run.kind === "failed" && (
            <Notice tone="danger">
              {t("无法读取文件")} <FileCallError text={run.error} />
            </Notice>
          )}
          {run.kind === "done" && run.hmac !== hmac && <Notice tone="info">{t("HMAC 密钥已改变，请重新计算")}</Notice>}
        </div>
      )}
      <div class="dev-grid-2">
        <TextBox
          label={t("HMAC 密钥（可选，不会保存）")}
          value={key}
          onInput={setKey}
          single
          secret
          invalid={!!keyBytes.error}
          placeholder={t("留空则计算普通哈希")}
          aside={
            <SegmentedControl
              label={t("密钥格式")}
              value={keyEncoding}
              onChange={setKeyEncoding}
              options={[
                { value: "text", label: t("文本") },
                { value: "hex", label: t("十六进制") },
                { value: "base64", label: "Base64" },
              ]}
            />
          }
        />
        <TextBox label={t("预期的哈希（可选）")} value={expected} onInput={setExpected} single placeholder={t("粘贴十六进制或 Base64，与结果比较")} invalid={!!expected.trim() && !expectedBytes} />
      </div>
      {keyBytes.error && <Notice tone="danger">{keyBytes.error}</Notice>}
      {textDigests.error && <Notice tone="danger">{textDigests.error}</Notice>}
      {ids.length === 0 && <Notice tone="info">{t("请至少选择一种算法")}</Notice>}
      {expected.trim() && !expectedBytes && <Notice tone="warning">{t("预期值不是十六进制或 Base64 的哈希")}</Notice>}
      {expectedBytes && rows.length > 0 && (
        <div class={`dev-verdict ${matched ? "is-match" : "is-mismatch"}`} role="status">
          {matched ? <CircleCheck size={18} aria-hidden="true" /> : <CircleX size={18} aria-hidden="true" />}
          <span>{matched ? t("一致：与 {0} 的结果相同", label(matched[0])) : t("不一致：没有一个结果与预期值相同")}</span>
        </div>
      )}
      {rows.length > 0 && (
        <div class="dev-rows" role="group" aria-label={t("哈希结果")}>
          {rows.map(([id, digest]) =>
            digest ? (
              <ValueRow
                label={label(id)}
                value={formatDigest(digest, format)}
                tone={matched?.[0] === id ? "success" : undefined}
                note={matched?.[0] === id ? t("一致") : undefined}
              />
            ) : (
              <div class="dev-row dev-row-muted">
                <span class="dev-row-label">{hashInfo(id).label}</span>
                <span class="dev-row-value muted">{hmac ? t("HMAC 只适用于 SHA 系列") : t("未计算")}</span>
              </div>
            ),
          )}
        </div>
      )}
    </div>
  );
}

function RunProgress({ run }: { run: Extract<FileRun, { kind: "running" }> }) {
  const { done, size } = run.progress;
  const seconds = (performance.now() - run.started) / 1000;
  const speed = seconds > 0.2 ? done / seconds : 0;
  const percent = size > 0 ? Math.floor((done / size) * 100) : 0;
  return (
    <div class="dev-progress">
      <progress max={size || 1} value={done} aria-label={t("计算进度")} />
      <span class="dev-count">
        {size ? t("{0}% · {1} / {2}", percent, formatSize(done), formatSize(size)) : t("正在读取…")}
        {speed > 0 && <> · {t("{0}/秒", formatSize(speed))}</>}
      </span>
    </div>
  );
}
