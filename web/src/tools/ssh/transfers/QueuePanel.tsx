// The transfer queue under a session's terminal and file panes: one row per task with
// its progress, speed and time left, and cancel, retry, show-in-folder and the answer to
// a conflict. Only the rows in view are drawn; the native side keeps the newest 100
// ended tasks, so the list stays bounded by the active ones.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ArrowDownToLine, ArrowUpFromLine, ChevronDown, ChevronUp, Folder, FolderOpen, RotateCcw, TriangleAlert, X } from "lucide-preact";
import { Button, Dialog, IconButton, Spinner, Switch, toast } from "../../../components";
import { t } from "../../../i18n";
import * as api from "../api";
import type { TaskSnapshot } from "../api";
import {
  baseName,
  bytesText,
  clockText,
  fraction,
  queueCounts,
  remainingSeconds,
  speedText,
  statusText,
  taskActions,
  taskErrorText,
  timeOfDay,
  transferCommandError,
} from "./model";
import { useQueueView, type TransferQueue } from "./queue";

const ROW = 38;
const OVERSCAN = 6;

export function QueuePanel({ queue, active, starting }: { queue: TransferQueue; active: boolean; starting: number }) {
  const { tasks, speeds } = useQueueView(queue);
  const [open, setOpen] = useState(false);
  const [asking, setAsking] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  // Batches the user answered "later" for: conflicts of theirs that arrive afterwards
  // wait in the queue too instead of raising the question again.
  const [laterBatches, setLaterBatches] = useState<ReadonlySet<string>>(new Set());
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(180);
  const listRef = useRef<HTMLDivElement>(null);
  const counts = queueCounts(tasks);

  // The queue opens by itself when work arrives.
  const seen = useRef(0);
  useEffect(() => {
    if (tasks.length > seen.current || starting > 0) setOpen(true);
    seen.current = tasks.length;
  }, [tasks.length, starting]);

  // A conflict asks at once, one at a time, unless the user put that one aside.
  const waiting = tasks.filter((task) => task.status === "waiting_conflict");
  const question =
    waiting.find((task) => task.id === asking) ??
    waiting.find((task) => !dismissed.has(task.id) && !laterBatches.has(batchKey(task))) ??
    null;

  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight));
    observer.observe(el);
    setHeight(el.clientHeight);
    return () => observer.disconnect();
  }, [open]);

  const first = Math.max(0, Math.floor(scrollTop / ROW) - OVERSCAN);
  const last = Math.min(tasks.length, Math.ceil((scrollTop + height) / ROW) + OVERSCAN);

  async function run(action: () => Promise<unknown>) {
    try {
      await action();
    } catch (e) {
      toast(transferCommandError("remote", api.asSshError(e)), "danger");
    } finally {
      queue.refresh();
    }
  }

  const summary =
    starting > 0
      ? t("正在准备传输…")
      : counts.active > 0
        ? t("{0} 个进行中", counts.active)
        : counts.total > 0
          ? t("{0} 个任务", counts.total)
          : t("没有传输任务");

  return (
    <section class="queue" hidden={!active} aria-label={t("传输队列")} data-pane>
      <div class="queue-head">
        <button type="button" class="queue-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronUp size={14} aria-hidden="true" />}
          <span class="queue-title">{t("传输队列")}</span>
        </button>
        <span class="queue-summary" role="status">
          {starting > 0 && <Spinner size={12} />}
          {summary}
          {counts.waiting > 0 && <span class="queue-badge is-warning">{t("{0} 个冲突待处理", counts.waiting)}</span>}
          {counts.failed > 0 && <span class="queue-badge is-danger">{t("{0} 个失败", counts.failed)}</span>}
        </span>
        <span class="queue-note">{t("只保留最近 100 条已结束的记录")}</span>
      </div>
      {/* The list is in the Tab order, so the keyboard can scroll a long queue. */}
      {open && (
        <div ref={listRef} class="queue-list" role="list" aria-label={t("传输任务")} tabIndex={0} onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)}>
          {tasks.length === 0 ? (
            <div class="queue-empty">{t("从文件面板选择文件上传或下载，也可以在两个面板之间拖放")}</div>
          ) : (
            <div class="queue-spacer" style={{ height: `${tasks.length * ROW}px` }}>
              {tasks.slice(first, last).map((task, k) => (
                <TaskRow
                  key={task.id}
                  task={task}
                  top={(first + k) * ROW}
                  speed={speeds.get(task.id) ?? null}
                  onCancel={() => void run(() => api.cancelTransfer(task.id))}
                  onRetry={() => void run(() => api.retryTransfer(queue.sessionId, task.id, false))}
                  onReveal={() => void run(() => api.revealDownload(queue.sessionId, task.id))}
                  onResolve={() => setAsking(task.id)}
                />
              ))}
            </div>
          )}
        </div>
      )}
      <ConflictDialog
        task={active ? question : null}
        batch={question ? waiting.filter((w) => w.batch_id === question.batch_id && w.direction === question.direction).length : 0}
        batchSize={question ? tasks.filter((w) => w.batch_id === question.batch_id && w.direction === question.direction && !w.is_directory).length : 0}
        onLater={() => {
          if (!question) return;
          // Later puts the whole batch's questions aside, not only this one, including
          // conflicts of the batch that have not arrived yet: each stays answerable from
          // its row.
          setDismissed((d) => new Set([...d, question.id]));
          setLaterBatches((b) => new Set([...b, batchKey(question)]));
          setAsking(null);
        }}
        onAnswer={async (overwrite, applyBatch) => {
          if (!question) return;
          // Answered tasks still show as waiting until the next snapshot: do not ask about them again.
          const answered = applyBatch ? waiting.filter((w) => w.batch_id === question.batch_id && w.direction === question.direction) : [question];
          setDismissed((d) => new Set([...d, ...answered.map((w) => w.id)]));
          setAsking(null);
          await run(() => api.resolveTransferConflict(queue.sessionId, question.id, overwrite, applyBatch));
        }}
      />
    </section>
  );
}

interface RowProps {
  task: TaskSnapshot;
  top: number;
  speed: number | null;
  onCancel: () => void;
  onRetry: () => void;
  onReveal: () => void;
  onResolve: () => void;
}

function TaskRow({ task, top, speed, onCancel, onRetry, onReveal, onResolve }: RowProps) {
  const name = baseName(task.source);
  const can = taskActions(task);
  const error = taskErrorText(task);
  const moving = task.status === "running" || task.status === "finalizing";
  const left = moving ? remainingSeconds(task.total_bytes, task.transferred_bytes, speed) : null;
  const share = fraction(task);
  const upload = task.direction === "upload";
  const bytes = task.is_directory ? "" : task.total_bytes > 0 ? `${bytesText(task.transferred_bytes)} / ${bytesText(task.total_bytes)}` : task.status === "completed" ? bytesText(task.transferred_bytes) : "";
  return (
    <div role="listitem" aria-label={name} class={`queue-row is-${task.status}`} style={{ top: `${top}px` }} data-status={task.status}>
      <span class="queue-dir" title={upload ? t("上传") : t("下载")}>
        {upload ? <ArrowUpFromLine size={14} aria-label={t("上传")} /> : <ArrowDownToLine size={14} aria-label={t("下载")} />}
      </span>
      <span class="queue-name">
        <span class="queue-file" title={task.source}>
          {task.is_directory && <Folder size={12} class="queue-folder" aria-hidden="true" />}
          {name}
        </span>
        {error ? (
          <span class="queue-error" title={error}>
            {error}
          </span>
        ) : (
          <span class="queue-target mono" title={task.target}>
            → {task.target}
          </span>
        )}
      </span>
      <span class="queue-time" title={t("创建时间")}>
        {timeOfDay(task.created_at)}
      </span>
      <span class="queue-progress">
        <span class="queue-status">
          {task.status === "waiting_conflict" && <TriangleAlert size={12} aria-hidden="true" />}
          {statusText(task.status)}
        </span>
        {!task.is_directory && (
          <span class="queue-bar" role="progressbar" aria-label={t("{0} 的进度", name)} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share * 100)}>
            <span class="queue-bar-fill" style={{ width: `${share * 100}%` }} />
          </span>
        )}
      </span>
      <span class="queue-bytes">{bytes}</span>
      <span class="queue-speed" title={t("速度")}>
        {moving && speed !== null ? speedText(speed) : ""}
      </span>
      <span class="queue-left" title={t("剩余时间")}>
        {left !== null ? clockText(left) : ""}
      </span>
      <span class="queue-actions">
        {can.resolve && (
          <Button size="sm" variant="secondary" onClick={onResolve}>
            {t("处理冲突")}
          </Button>
        )}
        {can.reveal && <IconButton size="sm" label={t("在文件夹中显示 {0}", name)} title={t("在文件夹中显示")} icon={<FolderOpen size={13} />} onClick={onReveal} />}
        {can.retry && <IconButton size="sm" label={t("重试 {0}", name)} title={t("重试")} icon={<RotateCcw size={13} />} onClick={onRetry} />}
        {can.cancel && <IconButton size="sm" label={t("取消 {0}", name)} title={t("取消传输")} icon={<X size={13} />} onClick={onCancel} />}
      </span>
    </div>
  );
}

/** A batch is one direction of one start: its conflicts share one "later". */
const batchKey = (task: TaskSnapshot) => `${task.direction}:${task.batch_id}`;

interface ConflictProps {
  task: TaskSnapshot | null;
  /** Conflicts of the task's batch waiting now (the task included). */
  batch: number;
  /** Files of the task's batch. */
  batchSize: number;
  onLater: () => void;
  onAnswer: (overwrite: boolean, applyBatch: boolean) => Promise<void>;
}

/** The question a transfer asks when its target exists: overwrite or skip, for this file or the whole batch. */
function ConflictDialog({ task, batch, batchSize, onLater, onAnswer }: ConflictProps) {
  const [applyBatch, setApplyBatch] = useState(false);
  const [busy, setBusy] = useState(false);
  const id = task?.id ?? null;
  useEffect(() => {
    setApplyBatch(false);
    setBusy(false);
  }, [id]);
  const name = task ? baseName(task.target) : "";
  const place = task ? (task.direction === "upload" ? t("服务器上") : t("本机上")) : "";
  const answer = async (overwrite: boolean) => {
    setBusy(true);
    try {
      await onAnswer(overwrite, applyBatch);
    } finally {
      setBusy(false);
    }
  };
  const others = useMemo(() => Math.max(0, batch - 1), [batch]);
  return (
    <Dialog
      open={task !== null}
      title={t("目标文件已存在")}
      description={task ? t("{0}已有“{1}”：{2}", place, name, task.target) : undefined}
      onClose={onLater}
      dismissible={!busy}
      size="sm"
      footer={
        <>
          <Button onClick={onLater} disabled={busy}>
            {t("稍后处理")}
          </Button>
          {/* Skipping loses nothing, so it takes the keyboard first. */}
          <Button autoFocus onClick={() => void answer(false)} disabled={busy}>
            {t("跳过")}
          </Button>
          <Button variant="danger" loading={busy} onClick={() => void answer(true)}>
            {t("覆盖")}
          </Button>
        </>
      }
    >
      {batchSize > 1 && (
        <Switch
          checked={applyBatch}
          onChange={setApplyBatch}
          label={t("对这一批的全部文件使用同样的选择")}
          hint={others > 0 ? t("这一批还有 {0} 个文件在等待处理，之后遇到的冲突也会照此处理", others) : t("这一批之后遇到的冲突也会照此处理")}
          disabled={busy}
        />
      )}
    </Dialog>
  );
}
