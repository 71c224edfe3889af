// The stand-in account server (tests/support/account_server*), as a process: stateful
// accounts from the command line, scripted replies and a record of what it was sent
// through its control lines.
import { LineProcess } from "./process.mjs";

export async function startAccountServer(binary, { phones = [], emails = [], logFile } = {}) {
  const args = [];
  for (const p of phones) args.push("--phone", p.phone, p.code, String(p.userId));
  for (const e of emails) args.push("--email", e.email, e.password, String(e.userId));
  let resolveUrl;
  const url = new Promise((resolve) => (resolveUrl = resolve));
  const answers = [];
  const proc = new LineProcess(binary, args, {
    logFile,
    onLine(message) {
      if (message.$text !== undefined && resolveUrl) {
        resolveUrl(message.$text);
        resolveUrl = null;
      } else if (message.$error !== undefined && resolveUrl) {
        resolveUrl(null);
      } else {
        answers.shift()?.(message);
      }
    },
  });
  const baseUrl = await Promise.race([url, proc.exited.then(() => null)]);
  if (!baseUrl) throw new Error(`kavo-account-server did not start (${binary})`);

  // Control requests are answered in order, one line each.
  const control = (request) =>
    new Promise((resolve, reject) => {
      answers.push((answer) => (answer.ok ? resolve(answer) : reject(new Error(answer.error))));
      proc.send(request);
    });

  return {
    url: baseUrl,
    // status, body (JSON or text), delay_ms, close, hold
    script: (method, path, reply) => control({ cmd: "script", method, path, ...reply }),
    clearScripts: () => control({ cmd: "clear_scripts" }),
    release: () => control({ cmd: "release" }),
    revokeTokens: () => control({ cmd: "revoke_tokens" }),
    seen: async (method, path) => (await control(method ? { cmd: "seen", method, path } : { cmd: "seen" })).seen,
    config: async (userId) => (await control({ cmd: "config", user_id: userId })).config,
    stop: () => proc.stop(),
  };
}
