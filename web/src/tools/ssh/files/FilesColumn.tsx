// The file panes of one session, beside its terminal: the server above, this computer
// below, and the session's transfer queue under both. They appear once the session is
// connected and start afresh on each new connection (a reconnect is a new session id).
// The column's width and whether it shows are the page's (one choice for all sessions);
// the terminal beside it refits to what is left.
//
// A transfer starts in two steps: the local half becomes a native selection (entries
// of the local pane, its folder, or a native picker's answer), which the start command
// takes together with the remote folder and names.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Download, FileUp, FolderDown, Upload } from "lucide-preact";
import type { ComponentChildren } from "preact";
import { IconButton, Splitter, toast, type MenuItem } from "../../../components";
import { t } from "../../../i18n";
import * as api from "../api";
import type { TerminalSession } from "../session";
import { useSessionView } from "../TerminalPane";
import { QueuePanel } from "../transfers/QueuePanel";
import { TransferQueue } from "../transfers/queue";
import { transferCommandError, type DragPayload } from "../transfers/model";
import { FilePane, type PaneState } from "./FilePane";
import { FILES_WIDTH, widestFiles, type FilesLayout } from "./layout";
import type { Side } from "./model";
import { localSource, remoteSource } from "./source";
import "./files.css";
import "../transfers/transfers.css";

const EMPTY: PaneState = { path: null, chosen: [] };

interface TransferAction {
  label: string;
  icon: ComponentChildren;
  disabled: boolean;
  run: () => void;
  /** Acts on the folder, not on chosen rows: a head button only. */
  folderOnly?: boolean;
}

export function FilesColumn({
  session,
  active,
  layout,
  onLayout,
}: {
  session: TerminalSession;
  active: boolean;
  layout: FilesLayout;
  /** A new layout; `keep` when the user settled on it (stored for later windows). */
  onLayout: (layout: FilesLayout, keep: boolean) => void;
}) {
  const view = useSessionView(session);
  const sessionId = view.state === "connected" ? session.sessionId : null;
  const sources = useMemo(
    () => (sessionId ? { remote: remoteSource(sessionId, session.profile.initial_remote_path), local: localSource(sessionId) } : null),
    [sessionId],
  );
  const queue = useMemo(() => (sessionId ? new TransferQueue(sessionId) : null), [sessionId]);
  const [remote, setRemote] = useState<PaneState>(EMPTY);
  const [local, setLocal] = useState<PaneState>(EMPTY);
  const [reload, setReload] = useState({ remote: 0, local: 0 });
  const [starting, setStarting] = useState(0);
  const alive = useRef(true);
  const column = useRef<HTMLDivElement>(null);
  // The room beside the connections list: the column never leaves the terminal less than its minimum.
  const [room, setRoom] = useState(0);
  useLayoutEffect(() => {
    const around = column.current?.parentElement;
    if (!around) return;
    const observer = new ResizeObserver(() => setRoom(around.clientWidth));
    observer.observe(around);
    setRoom(around.clientWidth);
    return () => observer.disconnect();
  }, [sessionId]);

  useEffect(() => {
    if (!queue) return;
    alive.current = true;
    queue.refresh();
    const off = queue.onEnded((directions) =>
      setReload((r) => ({ remote: r.remote + (directions.has("upload") ? 1 : 0), local: r.local + (directions.has("download") ? 1 : 0) })),
    );
    return () => {
      alive.current = false;
      off();
      queue.dispose();
    };
  }, [queue]);

  if (!sources || !queue || !sessionId) return null;
  const id = sessionId;

  /** Runs one start: `select` stores the local half and answers its id (null: the user cancelled a picker). */
  async function start(side: Side, select: () => Promise<string | null>, remoteDirectory: string, remoteNames: string[]) {
    setStarting((n) => n + 1);
    try {
      const selection = await select();
      if (selection === null) return;
      await api.startTransfer(id, selection, remoteDirectory, remoteNames);
    } catch (e) {
      if (alive.current) toast(transferCommandError(side, api.asSshError(e)), "danger");
    } finally {
      if (alive.current) setStarting((n) => n - 1);
      queue!.refresh();
    }
  }

  const upload = (directory: string, names: string[], into: string) => void start("local", () => api.selectLocalUpload(id, directory, names), into, []);
  const download = (directory: string, names: string[], into: string) => void start("remote", () => api.selectLocalDownloadDirectory(id, into), directory, names);
  const uploadPicked = (into: string) => void start("local", () => api.chooseUploadFiles(id), into, []);
  const downloadPicked = (directory: string, names: string[]) => void start("remote", () => api.chooseDownloadDirectory(id), directory, names);

  const tooMany = (state: PaneState) => state.chosen.length > 100;
  const names = (state: PaneState) => state.chosen.map((e) => e.name);
  const warnTooMany = () => toast(t("单次最多传输 100 个文件"), "danger");

  // The transfers of a pane's folder and choice: buttons in its head, and (those that take
  // the chosen rows) items of a row's menu.
  const remoteActions = (state: PaneState): TransferAction[] => {
    const none = !state.path || state.chosen.length === 0;
    return [
      {
        label: t("下载到本地文件夹"),
        icon: <Download size={14} />,
        disabled: none || !local.path,
        run: () => (tooMany(state) ? warnTooMany() : download(state.path!, names(state), local.path!)),
      },
      { label: t("下载到…"), icon: <FolderDown size={14} />, disabled: none, run: () => (tooMany(state) ? warnTooMany() : downloadPicked(state.path!, names(state))) },
      { label: t("选择文件上传…"), icon: <FileUp size={14} />, disabled: !state.path, run: () => uploadPicked(state.path!), folderOnly: true },
    ];
  };
  const localActions = (state: PaneState): TransferAction[] => [
    {
      label: t("上传到远程文件夹"),
      icon: <Upload size={14} />,
      disabled: !state.path || state.chosen.length === 0 || !remote.path,
      run: () => (tooMany(state) ? warnTooMany() : upload(state.path!, names(state), remote.path!)),
    },
  ];
  const buttons = (actions: TransferAction[]) =>
    actions.map((a) => <IconButton key={a.label} size="sm" label={a.label} title={a.label} icon={a.icon} disabled={a.disabled} onClick={a.run} />);
  const menuItems = (actions: TransferAction[]): MenuItem[] =>
    actions.filter((a) => !a.folderOnly).map((a) => ({ label: a.label, disabled: a.disabled, onSelect: a.run }));

  const widest = room > 0 ? widestFiles(room) : FILES_WIDTH.max;
  const width = Math.min(layout.width, widest);

  return (
    <>
      <div class="files-column" ref={column} hidden={!active || !layout.shown} style={{ width: `${width}px` }}>
        <Splitter
          label={t("调整文件面板宽度")}
          orientation="vertical"
          reverse
          value={width}
          min={FILES_WIDTH.min}
          max={() => widest}
          initial={FILES_WIDTH.normal}
          onChange={(w, done) => onLayout({ ...layout, width: w }, done)}
        />
        <FilePane
          key={`${sessionId}-remote`}
          id={`${session.key}-remote`}
          source={sources.remote}
          title={t("远程")}
          transfers={{
            group: session.key,
            onState: setRemote,
            reload: reload.remote,
            dropHint: t("上传到这个文件夹"),
            onDrop: (from: DragPayload, into) => upload(from.directory, from.names, into),
            actions: (state) => buttons(remoteActions(state)),
            menuItems: (state) => menuItems(remoteActions(state)),
          }}
        />
        <FilePane
          key={`${sessionId}-local`}
          id={`${session.key}-local`}
          source={sources.local}
          title={t("本地")}
          transfers={{
            group: session.key,
            onState: setLocal,
            reload: reload.local,
            dropHint: t("下载到这个文件夹"),
            onDrop: (from: DragPayload, into) => download(from.directory, from.names, into),
            actions: (state) => buttons(localActions(state)),
            menuItems: (state) => menuItems(localActions(state)),
          }}
        />
      </div>
      <QueuePanel queue={queue} active={active} starting={starting} />
    </>
  );
}
