// The file panes of one session, beside its terminal: the server above, this computer
// below. They appear once the session is connected and start afresh on each new
// connection (a reconnect is a new session id).
import { useMemo } from "preact/hooks";
import { t } from "../../../i18n";
import type { TerminalSession } from "../session";
import { useSessionView } from "../TerminalPane";
import { FilePane } from "./FilePane";
import { localSource, remoteSource } from "./source";
import "./files.css";

export function FilesColumn({ session, active }: { session: TerminalSession; active: boolean }) {
  const view = useSessionView(session);
  const sessionId = view.state === "connected" ? session.sessionId : null;
  const sources = useMemo(
    () => (sessionId ? { remote: remoteSource(sessionId, session.profile.initial_remote_path), local: localSource(sessionId) } : null),
    [sessionId],
  );
  if (!sources) return null;
  return (
    <div class="files-column" hidden={!active}>
      <FilePane key={`${sessionId}-remote`} id={`${session.key}-remote`} source={sources.remote} title={t("远程")} />
      <FilePane key={`${sessionId}-local`} id={`${session.key}-local`} source={sources.local} title={t("本地")} />
    </div>
  );
}
