// The list of captured exchanges. Only the rows in view are in the document (a capture
// holds up to 500 records, each polled anew every 1.5 s); rows have one fixed height so
// the position of any row is known without measuring. While the view is at the bottom it
// follows new records, like a log.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { memo } from "preact/compat";
import { t, useLanguage } from "../../i18n";
import type { CaptureRecord } from "./api";
import { nativeText } from "./native-text";
import { formatBytes, formatClock, formatDuration, nextIndex, splitUrl, statusGroup } from "./model";

export const ROW_HEIGHT = 30;
const OVERSCAN = 8;

interface Props {
  records: readonly CaptureRecord[];
  selectedId: string | null;
  onSelect: (id: string | null) => void;
  /** Enter on a row: move focus into the detail view. */
  onOpen: () => void;
  /** Whether rows still in progress are shown as such (false once the capture stopped). */
  live: boolean;
  /** Receives the focusable list element. */
  scrollerRef?: { current: HTMLDivElement | null };
}

export function kindLabel(record: CaptureRecord): string {
  if (record.kind === "connect") return t("隧道");
  if (record.kind === "https") return t("已解密");
  return "HTTP";
}

export function RecordList({ records, selectedId, onSelect, onOpen, live, scrollerRef }: Props) {
  const ownRef = useRef<HTMLDivElement>(null);
  const scroller = scrollerRef ?? ownRef;
  const [view, setView] = useState({ top: 0, height: 400 });
  const follow = useRef(true);
  const onSelectRef = useRef(onSelect);
  onSelectRef.current = onSelect;
  // One function for every row and every render, so that unchanged rows stay as they are.
  const clickRow = useCallback((id: string) => {
    onSelectRef.current(id);
    scroller.current?.focus({ preventScroll: true });
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // New records while at the bottom: stay at the bottom.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !follow.current) return;
    const bottom = Math.max(0, records.length * ROW_HEIGHT - el.clientHeight);
    if (el.scrollTop !== bottom) el.scrollTop = bottom;
  }, [records.length]);

  const onScroll = () => {
    const el = scroller.current!;
    follow.current = el.scrollTop + el.clientHeight >= el.scrollHeight - ROW_HEIGHT / 2;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  const selectedIndex = useMemo(() => (selectedId ? records.findIndex((r) => r.id === selectedId) : -1), [records, selectedId]);

  const reveal = (index: number) => {
    const el = scroller.current;
    if (!el) return;
    const top = index * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  };

  // A selection made elsewhere (or kept across polls) stays in view.
  useEffect(() => {
    if (selectedIndex >= 0) reveal(selectedIndex);
  }, [selectedId]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter" && selectedIndex >= 0) {
      e.preventDefault();
      onOpen();
      return;
    }
    if (e.key === "Escape" && selectedId) {
      e.preventDefault();
      onSelect(null);
      return;
    }
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? 300) / ROW_HEIGHT) - 1);
    const next = nextIndex(e.key, selectedIndex, records.length, page);
    if (next === null) return;
    e.preventDefault();
    onSelect(records[next]!.id);
    reveal(next);
  };

  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(records.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const r = records[i]!;
    rows.push(<Row key={r.id} record={r} index={i} selected={r.id === selectedId} live={live} onSelect={clickRow} />);
  }

  return (
    <div class="net-list">
      <div class="net-row net-head" aria-hidden="true">
        <span>{t("时间")}</span>
        <span>{t("方法")}</span>
        <span>{t("主机")}</span>
        <span>{t("路径")}</span>
        <span class="num">{t("状态")}</span>
        <span class="num">{t("大小")}</span>
        <span class="num">{t("用时")}</span>
        <span>{t("类型")}</span>
      </div>
      <div
        ref={scroller}
        class="net-scroller"
        role="listbox"
        tabIndex={0}
        aria-label={t("抓包记录")}
        aria-activedescendant={selectedIndex >= 0 ? `net-row-${selectedId}` : undefined}
        onScroll={onScroll}
        onKeyDown={onKeyDown}
      >
        <div class="net-spacer" style={{ height: `${records.length * ROW_HEIGHT}px` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}

interface RowProps {
  record: CaptureRecord;
  index: number;
  selected: boolean;
  live: boolean;
  onSelect: (id: string) => void;
}

// Polls bring new objects for the same records; a row re-renders only when what it shows changed.
const Row = memo(
  function Row({ record: r, index, selected, live, onSelect }: RowProps) {
    useLanguage();
    const { host, path } = splitUrl(r);
    const group = statusGroup(r.status);
    const busy = live && r.active;
    const duration = formatDuration(r);
    return (
      <div
        id={`net-row-${r.id}`}
        role="option"
        aria-selected={selected}
        class={`net-row${selected ? " is-selected" : ""}${busy ? " is-active" : ""}${index % 2 ? " is-odd" : ""}`}
        style={{ transform: `translateY(${index * ROW_HEIGHT}px)` }}
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => onSelect(r.id)}
      >
        <span class="muted">{formatClock(r.timestamp)}</span>
        <span class={`net-method m-${methodClass(r.method)}`}>{r.method}</span>
        <span class="net-host" title={host}>
          {host}
        </span>
        <span class="net-path" title={path}>
          {path ||
            (r.kind === "connect" ? (
              <span class="muted">{t("（加密隧道）")}</span>
            ) : r.method === "CONNECT" ? (
              <span class="muted">{t("（隧道，其中的请求另列）")}</span>
            ) : (
              ""
            ))}
        </span>
        <span class={`num net-status s-${group}`} title={r.error ? nativeText(r.error) : undefined}>
          {busy && <span class="net-pulse" role="img" aria-label={t("进行中")} title={t("进行中")} />}
          {r.status ?? (busy ? null : <span class="muted">—</span>)}
        </span>
        <span class="num">{formatBytes(r.response_bytes)}</span>
        <span class="num muted">{duration ?? "—"}</span>
        <span>
          <span class={`net-kind k-${r.kind}`}>{kindLabel(r)}</span>
        </span>
      </div>
    );
  },
  (a, b) =>
    a.selected === b.selected &&
    a.index === b.index &&
    a.live === b.live &&
    a.onSelect === b.onSelect &&
    a.record.id === b.record.id &&
    a.record.status === b.record.status &&
    a.record.kind === b.record.kind &&
    a.record.error === b.record.error &&
    a.record.active === b.record.active &&
    a.record.response_bytes === b.record.response_bytes &&
    a.record.duration_ms === b.record.duration_ms,
);

function methodClass(method: string): string {
  const m = method.toLowerCase();
  return ["get", "post", "put", "patch", "delete", "connect"].includes(m) ? m : "other";
}
