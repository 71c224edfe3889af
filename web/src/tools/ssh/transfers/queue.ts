// The transfer queue of one session as the page sees it: the task records polled from
// the native side every 0.5 s while any of them is active (queued, running, committing
// or waiting for a conflict answer), each running task's recent byte counts for its
// speed, and a note to the panes when tasks end so they can show the new files.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api";
import type { TaskSnapshot, TransferDirection } from "../api";
import { addSample, isActiveStatus, speedOf, type Sample } from "./model";

export const POLL_MS = 500;

export interface QueueView {
  tasks: TaskSnapshot[];
  /** Bytes per second of each running task, once it can be told. */
  speeds: ReadonlyMap<string, number>;
}

type Listener = (view: QueueView) => void;
type EndedListener = (directions: ReadonlySet<TransferDirection>) => void;

export class TransferQueue {
  private view: QueueView = { tasks: [], speeds: new Map() };
  private samples = new Map<string, Sample[]>();
  private listeners = new Set<Listener>();
  private endedListeners = new Set<EndedListener>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight = false;
  private again = false;
  private disposed = false;

  constructor(readonly sessionId: string) {}

  get current(): QueueView {
    return this.view;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** Called with the directions of tasks that completed since the last poll. */
  onEnded(fn: EndedListener): () => void {
    this.endedListeners.add(fn);
    return () => this.endedListeners.delete(fn);
  }

  /** Asks for a snapshot now (after a start, cancel, answer or retry); polling goes on by itself while a task is active. */
  refresh(): void {
    if (this.disposed) return;
    if (this.inFlight) {
      this.again = true;
      return;
    }
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    void this.poll();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.listeners.clear();
    this.endedListeners.clear();
  }

  private async poll(): Promise<void> {
    this.inFlight = true;
    let tasks: TaskSnapshot[] | null = null;
    try {
      tasks = await api.transferSnapshot(this.sessionId);
    } catch {
      // The snapshot only fails when the window or id is refused; keep the last view.
    }
    this.inFlight = false;
    if (this.disposed) return;
    if (tasks) this.apply(tasks, performance.now());
    const active = this.view.tasks.some((task) => isActiveStatus(task.status));
    if (this.again) {
      this.again = false;
      void this.poll();
    } else if (active) {
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.poll();
      }, POLL_MS);
    }
  }

  private apply(tasks: TaskSnapshot[], now: number): void {
    const before = new Map(this.view.tasks.map((task) => [task.id, task.status]));
    const ended = new Set<TransferDirection>();
    const speeds = new Map<string, number>();
    const samples = new Map<string, Sample[]>();
    for (const task of tasks) {
      const was = before.get(task.id);
      // A small file may complete between two polls: any completion not seen before counts.
      if (task.status === "completed" && was !== "completed") ended.add(task.direction);
      if (task.status !== "running" && task.status !== "finalizing") continue;
      const series = addSample(this.samples.get(task.id) ?? [], now, task.transferred_bytes);
      samples.set(task.id, series);
      const speed = speedOf(series);
      if (speed !== null) speeds.set(task.id, speed);
    }
    this.samples = samples;
    this.view = { tasks, speeds };
    for (const fn of this.listeners) fn(this.view);
    if (ended.size > 0) for (const fn of this.endedListeners) fn(ended);
  }
}

export function useQueueView(queue: TransferQueue | null): QueueView {
  const [view, setView] = useState<QueueView>(() => queue?.current ?? { tasks: [], speeds: new Map() });
  useEffect(() => {
    if (!queue) return;
    setView(queue.current);
    return queue.subscribe(setView);
  }, [queue]);
  return view;
}
