// The Network tool: a local HTTP proxy on 127.0.0.1 and the exchanges that pass through
// it. While a capture runs the page asks for its records every 1.5 s; after a stop it
// keeps its own copy (nothing is in progress any more) until a new capture or a clear.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Check, Copy, Download, Eraser, Play, Search, ShieldCheck, Square, X } from "lucide-preact";
import { Button, IconButton, Notice, Spinner, Switch, toast, Toaster } from "../../components";
import { t, useLanguage } from "../../i18n";
import type { ToolPageProps } from "../types";
import { saveFileDialog, writeTextFile } from "../../bridge/files";
import { captureStatus, clearCapture, errorText, exportCa, startCapture, stopCapture, type CaptureRecord } from "./api";
import { applyFilter, captureDocument, isFiltered, markInactive, methodsOf, NO_FILTER, type Filter, type StatusGroup } from "./model";
import { nativeText } from "./native-text";
import { RecordDetail, type Side } from "./RecordDetail";
import { RecordList } from "./RecordList";
import { TrustDialog } from "./TrustDialog";
import "./network.css";
import { ToolTitle } from "../ToolFrame";

export const POLL_MS = 1500;
/** The native list keeps the newest 500 records. */
const LIST_LIMIT = 500;

type Phase = "checking" | "idle" | "starting" | "running" | "stopping";

export default function NetworkPage({ tool, actions }: ToolPageProps) {
  useLanguage();
  const [phase, setPhase] = useState<Phase>("checking");
  const [port, setPort] = useState<number | null>(null);
  const [decrypting, setDecrypting] = useState(false);
  const [decryptChoice, setDecryptChoice] = useState(false);
  const [records, setRecords] = useState<CaptureRecord[]>([]);
  const [stopped, setStopped] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [selectedCopy, setSelectedCopy] = useState<CaptureRecord | null>(null);
  // Request or response: kept while moving through the records.
  const [side, setSide] = useState<Side>("request");
  const [filter, setFilter] = useState<Filter>(NO_FILTER);
  const [problem, setProblem] = useState<string | null>(null);
  const [pollProblem, setPollProblem] = useState<string | null>(null);
  const [proxyWarning, setProxyWarning] = useState<string | null>(null);
  const [trustPath, setTrustPath] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [busy, setBusy] = useState<"save" | "export" | "clear" | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const detailHeading = useRef<HTMLHeadingElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // Answers of polls started before a stop, a clear or a new start are dropped.
  const generation = useRef(0);
  const recordsRef = useRef(records);
  recordsRef.current = records;

  const running = phase === "running" || phase === "stopping";
  const address = port !== null && running ? `127.0.0.1:${port}` : null;

  const adopt = (events: CaptureRecord[], warning: string | null | undefined) => {
    setRecords(events);
    setPollProblem(null);
    setProxyWarning(warning ?? null);
  };

  // A window opened (or reloaded) while a capture runs takes it over.
  useEffect(() => {
    let alive = true;
    captureStatus()
      .then((s) => {
        if (!alive) return;
        if (s.running) {
          setPort(s.port);
          setDecrypting(s.decrypted);
          setDecryptChoice(s.decrypted);
          adopt(s.events, s.proxy_warning);
          setPhase("running");
        } else {
          setPhase("idle");
        }
      })
      .catch((e) => {
        if (!alive) return;
        setPhase("idle");
        setProblem(nativeText(errorText(e)));
      });
    return () => {
      alive = false;
    };
  }, []);

  // Polling: one request at a time, the next one 1.5 s after the last answer.
  useEffect(() => {
    if (phase !== "running") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let alive = true;
    const tick = async () => {
      const gen = generation.current;
      try {
        const s = await captureStatus();
        if (!alive || gen !== generation.current) return;
        if (!s.running) {
          // Stopped from outside this page, or the proxy ended by itself (then it says
          // why): keep what we had, as after our own stop.
          setRecords((list) => markInactive(list));
          setStopped(true);
          setPhase("idle");
          if (s.error) setProblem(nativeText(s.error));
          return;
        }
        adopt(s.events, s.proxy_warning);
      } catch (e) {
        if (!alive || gen !== generation.current) return;
        setPollProblem(nativeText(errorText(e)));
      }
      if (alive) timer = setTimeout(() => void tick(), POLL_MS);
    };
    timer = setTimeout(() => void tick(), POLL_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [phase]);

  // The selected record as last seen: it stays readable when the list pushes it out.
  const selectedLive = selectedId ? records.find((r) => r.id === selectedId) ?? null : null;
  useEffect(() => {
    if (selectedLive) setSelectedCopy(selectedLive);
    else if (!selectedId) setSelectedCopy(null);
  }, [selectedLive, selectedId]);
  const selected = selectedLive ?? (selectedCopy?.id === selectedId ? selectedCopy : null);

  const start = async () => {
    if (phase !== "idle") return;
    setProblem(null);
    setPhase("starting");
    try {
      const started = await startCapture(decryptChoice);
      generation.current++;
      setPort(started.port);
      setDecrypting(started.decrypted ?? decryptChoice);
      setRecords([]);
      setSelectedId(null);
      setStopped(false);
      setPollProblem(null);
      setPhase("running");
    } catch (e) {
      setProblem(nativeText(errorText(e)));
      setPhase("idle");
    }
  };

  const stop = async () => {
    if (phase !== "running") return;
    setProblem(null);
    setPhase("stopping");
    // Records that arrived since the last poll are fetched before the list goes away.
    let last: CaptureRecord[] | null = null;
    try {
      const s = await captureStatus();
      if (s.running) last = s.events;
    } catch {
      // The copy from the last poll is kept.
    }
    generation.current++;
    try {
      const word = await stopCapture();
      setRecords(markInactive(last ?? recordsRef.current));
      setStopped(true);
      setProxyWarning(null);
      setPollProblem(null);
      setPhase("idle");
      if (word === "restored") toast(t("抓包已停止，系统代理已恢复"), "success");
      else if (word === "changed_externally") toast(t("抓包已停止；检测到代理被修改，已保留当前系统设置"), "warning");
    } catch (e) {
      // The capture is stopped even when restoring the proxy failed; only the answer is the error.
      setRecords(markInactive(last ?? recordsRef.current));
      setStopped(true);
      setPhase("idle");
      setProblem(nativeText(errorText(e)));
    }
  };

  const clear = async () => {
    setBusy("clear");
    try {
      if (running) await clearCapture();
      generation.current++;
      setRecords([]);
      setSelectedId(null);
    } catch (e) {
      toast(nativeText(errorText(e)), "danger");
    } finally {
      setBusy(null);
    }
  };

  const save = async () => {
    const list = recordsRef.current;
    if (list.length === 0) {
      toast(t("暂无抓包记录可保存"), "warning");
      return;
    }
    setBusy("save");
    try {
      const path = await saveFileDialog({
        title: t("保存抓包记录"),
        suggestedName: "network-capture.json",
        filters: [{ name: "JSON", extensions: ["json"] }],
      });
      if (path === null) return;
      await writeTextFile(path, captureDocument(list, new Date()));
      toast(t("抓包记录已保存"), "success");
    } catch (e) {
      toast(t("抓包记录保存失败：{0}", nativeText(errorText(e))), "danger");
    } finally {
      setBusy(null);
    }
  };

  const exportCertificate = async () => {
    setBusy("export");
    try {
      const path = await saveFileDialog({
        title: t("导出 HTTPS 解密 CA 证书"),
        suggestedName: "kavo-velto-network-capture-ca.crt",
        filters: [{ name: t("CA 证书"), extensions: ["crt", "cer"] }],
      });
      if (path === null) {
        toast(t("已取消导出 CA 证书"));
        return;
      }
      const written = await exportCa(path);
      toast(t("CA 证书已导出到：{0}", written), "success");
      setTrustPath(written);
    } catch (e) {
      toast(nativeText(errorText(e)), "danger");
    } finally {
      setBusy(null);
    }
  };

  const copyAddress = async () => {
    if (!address) return;
    try {
      await navigator.clipboard.writeText(address);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      toast(t("无法写入剪贴板，请手动复制：{0}", address), "warning");
    }
  };

  const methods = useMemo(() => methodsOf(records), [records]);
  const shown = useMemo(() => applyFilter(records, filter), [records, filter]);
  const filtered = isFiltered(filter);

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (!mod || trustPath !== null) return;
    if (e.key === "f" || e.key === "F") {
      e.preventDefault();
      searchRef.current?.focus();
      searchRef.current?.select();
    } else if (e.key === "s" || e.key === "S") {
      e.preventDefault();
      void save();
    } else if (e.key === "e" || e.key === "E") {
      e.preventDefault();
      if (phase === "running") void stop();
      else if (phase === "idle") void start();
    }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  const setText = (text: string) => setFilter((f) => ({ ...f, text }));

  const toolbar = (
    <header class="tool-toolbar net-toolbar">
      <ToolTitle tool={tool} />
      <div class="net-run">
        {running ? (
          <Button variant="danger" icon={<Square size={14} />} loading={phase === "stopping"} onClick={() => void stop()} title="Ctrl+E">
            {t("停止抓包")}
          </Button>
        ) : (
          <Button
            variant="primary"
            icon={<Play size={14} />}
            loading={phase === "starting" || phase === "checking"}
            onClick={() => void start()}
            title="Ctrl+E"
          >
            {t("开始抓包")}
          </Button>
        )}
        {address ? (
          <button type="button" class="net-address" onClick={() => void copyAddress()} aria-label={t("复制代理地址 {0}", address)} title={t("复制代理地址")}>
            <span class="net-live-dot" aria-hidden="true" />
            <span class="mono">{address}</span>
            {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
          </button>
        ) : null}
        <div class="net-decrypt" title={running ? t("停止后才能切换") : t("解密 HTTPS")}>
          <Switch
            label={t("解密 HTTPS")}
            checked={running ? decrypting : decryptChoice}
            disabled={phase !== "idle"}
            onChange={setDecryptChoice}
          />
        </div>
      </div>
      <div class="net-tools">
        <Button size="sm" variant="ghost" icon={<Download size={14} />} loading={busy === "save"} onClick={() => void save()} title="Ctrl+S">
          {t("保存记录")}
        </Button>
        <Button size="sm" variant="ghost" icon={<ShieldCheck size={14} />} loading={busy === "export"} onClick={() => void exportCertificate()}>
          {t("导出 CA 证书")}
        </Button>
        <Button size="sm" variant="ghost" icon={<Eraser size={14} />} loading={busy === "clear"} disabled={records.length === 0} onClick={() => void clear()}>
          {t("清空")}
        </Button>
        <div class="tool-toolbar-actions">{actions}</div>
      </div>
    </header>
  );

  const filterBar = (
    <div class="net-filters" role="search" aria-label={t("筛选记录")}>
      <label class="net-search search-box">
        <Search size={14} aria-hidden="true" />
        <input
          ref={searchRef}
          type="search"
          class="net-search-input"
          placeholder={t("按地址、方法或状态筛选（Ctrl+F）")}
          aria-label={t("筛选文字")}
          value={filter.text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Escape" && filter.text) {
              e.preventDefault();
              setText("");
            } else if (e.key === "ArrowDown" || e.key === "Enter") {
              e.preventDefault();
              listRef.current?.focus();
              if (!selectedId && shown[0]) setSelectedId(shown[0].id);
            }
          }}
        />
      </label>
      <select
        class="net-select"
        aria-label={t("方法")}
        value={filter.method}
        onChange={(e) => setFilter((f) => ({ ...f, method: (e.target as HTMLSelectElement).value }))}
      >
        <option value="">{t("全部方法")}</option>
        {[...new Set([...methods, ...(filter.method ? [filter.method] : [])])].map((m) => (
          <option value={m} key={m}>
            {m}
          </option>
        ))}
      </select>
      <select
        class="net-select"
        aria-label={t("状态")}
        value={filter.status}
        onChange={(e) => setFilter((f) => ({ ...f, status: (e.target as HTMLSelectElement).value as StatusGroup }))}
      >
        <option value="all">{t("全部状态")}</option>
        <option value="2xx">2xx</option>
        <option value="3xx">3xx</option>
        <option value="4xx">4xx</option>
        <option value="5xx">5xx</option>
        <option value="none">{t("无状态")}</option>
      </select>
      {filtered && (
        <Button size="sm" variant="ghost" icon={<X size={14} />} onClick={() => setFilter(NO_FILTER)}>
          {t("清除筛选")}
        </Button>
      )}
      <span class="net-count muted" role="status">
        {filtered ? t("显示 {0} / {1} 条", shown.length, records.length) : t("{0} 条记录", records.length)}
        {records.length >= LIST_LIMIT && ` · ${t("只保留最新 500 条")}`}
      </span>
    </div>
  );

  let body;
  if (phase === "checking") {
    body = (
      <div class="net-empty" role="status">
        <Spinner size={18} />
      </div>
    );
  } else if (records.length === 0) {
    body = running ? <Waiting address={address!} decrypting={decrypting} onExport={() => void exportCertificate()} /> : <Welcome onStart={() => void start()} starting={phase === "starting"} />;
  } else if (shown.length === 0) {
    body = (
      <div class="net-empty">
        <p>{t("没有符合筛选条件的记录。")}</p>
        <Button onClick={() => setFilter(NO_FILTER)}>{t("清除筛选")}</Button>
      </div>
    );
  } else {
    body = (
      <div class={`net-split${selected ? " has-detail" : ""}`}>
        <RecordList
          records={shown}
          selectedId={selectedId}
          onSelect={setSelectedId}
          onOpen={() => detailHeading.current?.focus()}
          scrollerRef={listRef}
          live={running}
        />
        {selected && (
          <RecordDetail
            key={selected.id}
            record={selected}
            live={running}
            side={side}
            onSide={setSide}
            headingRef={detailHeading}
            onClose={() => {
              setSelectedId(null);
              listRef.current?.focus();
            }}
          />
        )}
      </div>
    );
  }

  return (
    <div class="tool-page network-page">
      {toolbar}
      <div class="net-messages">
        {problem && (
          <Notice tone="danger" action={<IconButton label={t("关闭")} icon={<X size={14} />} onClick={() => setProblem(null)} />}>
            {problem}
          </Notice>
        )}
        {pollProblem && <Notice tone="warning">{t("刷新抓包记录失败：{0}", pollProblem)}</Notice>}
        {proxyWarning && <Notice tone="warning">{nativeText(proxyWarning)}</Notice>}
        {stopped && !running && records.length > 0 && (
          <Notice tone="info">{t("抓包已停止。下面是停止前收到的记录，可以查看和保存；重新开始抓包会清空它们。")}</Notice>
        )}
      </div>
      {records.length > 0 && filterBar}
      <main class="net-main">{body}</main>
      <TrustDialog path={trustPath} address={address} onClose={() => setTrustPath(null)} />
      <Toaster />
    </div>
  );
}

function Welcome({ onStart, starting }: { onStart: () => void; starting: boolean }) {
  return (
    <div class="net-empty net-welcome">
      <h2>{t("查看经过本机代理的 HTTP 请求")}</h2>
      <ol class="net-steps">
        <li>{t("点“开始抓包”：本工具在 127.0.0.1 上打开一个代理端口。")}</li>
        <li>{t("把浏览器或程序的 HTTP 代理设为页面上方显示的地址。")}</li>
        <li>{t("要看 HTTPS 的内容：先打开“解密 HTTPS”，再导出 CA 证书并让客户端信任它；否则 HTTPS 只记为加密隧道。")}</li>
      </ol>
      <Button variant="primary" icon={<Play size={14} />} loading={starting} onClick={onStart}>
        {t("开始抓包")}
      </Button>
      <ul class="net-shortcuts muted">
        <li>
          <kbd>Ctrl</kbd>+<kbd>E</kbd> {t("开始或停止")}
        </li>
        <li>
          {t("有记录后：")}
          <kbd>Ctrl</kbd>+<kbd>F</kbd> {t("筛选")} · <kbd>↑</kbd>
          <kbd>↓</kbd> {t("选择记录")} · <kbd>Esc</kbd> {t("关闭详情")}
        </li>
        <li>
          <kbd>Ctrl</kbd>+<kbd>S</kbd> {t("保存记录")}
        </li>
      </ul>
    </div>
  );
}

function Waiting({ address, decrypting, onExport }: { address: string; decrypting: boolean; onExport: () => void }) {
  return (
    <div class="net-empty net-welcome" role="status">
      <h2>
        <Spinner size={16} /> {t("正在等待请求…")}
      </h2>
      <p>{t("把 HTTP 代理设为 {0}，经过它的请求会出现在这里。试一试：", address)}</p>
      <code class="net-code">{`curl -x http://${address} http://example.com/`}</code>
      {decrypting ? (
        <>
          <p>{t("HTTPS 解密已打开：客户端要信任本工具的 CA 证书，否则 HTTPS 连接会失败。")}</p>
          <Button icon={<ShieldCheck size={14} />} onClick={onExport}>
            {t("导出 CA 证书")}
          </Button>
        </>
      ) : (
        <p class="muted">{t("HTTPS 请求只会记为加密隧道（CONNECT）；要看内容，停止后打开“解密 HTTPS”。")}</p>
      )}
    </div>
  );
}
