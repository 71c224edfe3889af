// Base64 and files: a file opened through the native dialog becomes Base64, and Base64
// becomes a file saved through it. Only paths the user chose there are read or written.
import { useMemo, useRef, useState } from "preact/hooks";
import { FolderOpen, Save } from "lucide-preact";
import { Button, Notice } from "../../components";
import { openFilesDialog, readFileBase64, saveFileDialog, writeFileBase64 } from "../../bridge/files";
import { t, useLanguage } from "../../i18n";
import { InputError } from "./bytes";
import { base64Decode, base64Encode } from "./encodings";
import { usePersisted } from "./persist";
import { Base64Style, FileCallError, formatSize, InputProblem, Options, Output, selectAt, TextBox } from "./ui";

// The output box shows this much of a long Base64 text; copying takes all of it.
const PREVIEW_CHARS = 256 * 1024;

type Opened = { path: string; base64: string; size: number } | { path: string; error: string } | null;

function fileName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

export function FileTool() {
  const language = useLanguage();
  const [urlSafe, setUrlSafe] = usePersisted("base64-file", "urlSafe", false);
  const [pad, setPad] = usePersisted("base64-file", "pad", true);
  const [opened, setOpened] = useState<Opened>(null);
  const [reading, setReading] = useState(false);
  const [pasted, setPasted] = useState("");
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<{ path: string; size: number } | { error: string } | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);

  const open = async () => {
    let paths: string[];
    try {
      paths = await openFilesDialog({ title: t("选择要编码的文件"), multiple: false });
    } catch (e) {
      setOpened({ path: "", error: errorText(e) });
      return;
    }
    const path = paths[0];
    if (!path) return;
    setReading(true);
    try {
      const base64 = await readFileBase64(path);
      setOpened({ path, base64, size: base64Decode(base64).length });
    } catch (e) {
      setOpened({ path, error: errorText(e) });
    } finally {
      setReading(false);
    }
  };

  const encoded = useMemo(() => {
    if (!opened || !("base64" in opened)) return "";
    if (!urlSafe && pad) return opened.base64;
    return base64Encode(base64Decode(opened.base64), { urlSafe, pad });
  }, [opened, urlSafe, pad]);

  const decoded = useMemo((): { bytes: Uint8Array } | { error: InputError } | null => {
    if (!pasted.trim()) return null;
    try {
      return { bytes: base64Decode(pasted) };
    } catch (e) {
      if (e instanceof InputError) return { error: e };
      throw e;
    }
  }, [pasted, language]);

  const save = async () => {
    if (!decoded || !("bytes" in decoded)) return;
    setSaved(null);
    let path: string | null;
    try {
      path = await saveFileDialog({ title: t("把解码后的字节保存为文件"), suggestedName: "decoded.bin" });
    } catch (e) {
      setSaved({ error: errorText(e) });
      return;
    }
    if (!path) return;
    setSaving(true);
    try {
      await writeFileBase64(path, base64Encode(decoded.bytes));
      setSaved({ path, size: decoded.bytes.length });
    } catch (e) {
      setSaved({ error: errorText(e) });
    } finally {
      setSaving(false);
    }
  };

  const preview = encoded.length > PREVIEW_CHARS ? encoded.slice(0, PREVIEW_CHARS) : encoded;

  return (
    <div class="dev-tool">
      <section class="dev-section" aria-labelledby="dev-file-encode">
        <h3 id="dev-file-encode" class="dev-section-title">
          {t("文件 → Base64")}
        </h3>
        <Options label={t("选项")}>
          <Button icon={<FolderOpen size={14} />} onClick={() => void open()} loading={reading}>
            {t("选择文件…")}
          </Button>
          <Base64Style urlSafe={urlSafe} onUrlSafe={setUrlSafe} pad={pad} onPad={setPad} />
        </Options>
        {opened && "error" in opened && (
          <Notice tone="danger">
            {opened.path && t("无法读取 {0}", fileName(opened.path))} <FileCallError text={opened.error} />
          </Notice>
        )}
        {opened && "base64" in opened && (
          <p class="dev-meta">
            <span class="mono selectable">{opened.path}</span> · {formatSize(opened.size)}
          </p>
        )}
        <Output
          label={t("Base64 文本")}
          value={preview}
          copyValue={encoded}
          rows={6}
          placeholder={t("选择一个文件（最大 32 MiB）")}
          aside={encoded.length > PREVIEW_CHARS && <span class="dev-count">{t("只显示前 {0} 个字符；复制得到全部", PREVIEW_CHARS)}</span>}
        />
      </section>
      <section class="dev-section" aria-labelledby="dev-file-decode">
        <h3 id="dev-file-decode" class="dev-section-title">
          {t("Base64 → 文件")}
        </h3>
        <TextBox
          label={t("要保存的 Base64")}
          value={pasted}
          onInput={(v) => {
            setPasted(v);
            setSaved(null);
          }}
          rows={6}
          inputRef={box}
          invalid={!!decoded && "error" in decoded}
          placeholder={t("粘贴 Base64（标准或 URL 安全，可不补齐）")}
          aside={decoded && "bytes" in decoded && <span class="dev-count">{formatSize(decoded.bytes.length)}</span>}
        />
        {decoded && "error" in decoded && <InputProblem message={decoded.error.message} onLocate={() => selectAt(box.current, decoded.error.position)} />}
        <div class="dev-actions">
          <Button variant="primary" icon={<Save size={14} />} onClick={() => void save()} loading={saving} disabled={!decoded || !("bytes" in decoded)}>
            {t("保存为文件…")}
          </Button>
        </div>
        {saved && "path" in saved && <Notice tone="success">{t("已保存 {0}：{1}", formatSize(saved.size), saved.path)}</Notice>}
        {saved && "error" in saved && (
          <Notice tone="danger">
            {t("保存失败")} <FileCallError text={saved.error} />
          </Notice>
        )}
      </section>
    </div>
  );
}
