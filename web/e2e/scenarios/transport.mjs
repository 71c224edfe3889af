// The test transport itself, through the page's own bridge (its `kavo` global): every
// other scenario, and other test tools, rely on it carrying values, error values
// unchanged, a channel's messages in order and global events, and an answer in its place
// among the core's other messages.
import { check, equal, eventually } from "../lib/expect.mjs";

// Nothing listens on port 1 of the loopback address: the connection is refused at once.
const PROFILE = {
  id: "7b0c4d3e-2f1a-4c5b-8d9e-0a1b2c3d4e5f",
  name: "refused",
  host: "127.0.0.1",
  port: 1,
  username: "nobody",
  auth: "password",
  credential_saved: false,
  connect_timeout_ms: 3000,
};

export default [
  {
    name: "values, error values, a channel and a global event cross the transport",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await page.waitForFunction(() => window.kavo?.mode === "test");
      // The core's order: for each channel message, whether the connect's answer was
      // already out (the harness records an answer as it reads it).
      const coreOrder = [];
      kp.runner.subscribe((m) => {
        if (m.kind === "channel" && m.message?.session_id) {
          coreOrder.push([m.message.session_id, m.message.sequence, kp.callsOf("ssh_connect").at(-1)?.ok !== undefined]);
        }
      });
      const result = await page.evaluate(async (profile) => {
        const { kavo } = window;
        const saved = await kavo.invoke("ssh_save_connection", { connection: profile });
        const errorOf = (p) => p.then(() => "resolved", (e) => e);
        const unknown = await errorOf(kavo.invoke("no_such_command", {}));
        const sshError = await errorOf(kavo.invoke("ssh_connect", { connectionId: "not-an-id", saveCredential: false, cols: 80, rows: 24, eventChannel: kavo.channel(() => {}) }));
        window.__messages = [];
        window.__events = [];
        window.__order = [];
        let answered = false;
        kavo.listen("account-updated", (p) => window.__events.push(p));
        const session = await kavo.invoke("ssh_connect", {
          connectionId: saved.id,
          temporarySecret: "x",
          saveCredential: false,
          cols: 80,
          rows: 24,
          eventChannel: kavo.channel((m) => {
            window.__messages.push(m);
            window.__order.push([m.session_id, m.sequence, answered]);
          }),
        }).then((id) => ((answered = true), id));
        await kavo.invoke("account_snapshot", { force: true });
        return { id: saved.id, unknown, sshError: typeof sshError === "object" ? Object.keys(sshError).sort() : sshError, session };
      }, PROFILE);
      equal(result.id, PROFILE.id, "a value");
      equal(result.unknown, "command no_such_command not found", "a text error");
      equal(result.sshError, ["code", "context", "details"], "an object error, unchanged");

      const messages = await eventually(
        async () => {
          const m = await page.evaluate(() => window.__messages);
          return m.at(-1)?.state === "failed" && m;
        },
        { message: "the session's channel messages up to its failure" },
      );
      equal(messages.map((m) => [m.session_id, m.sequence, m.kind]), [
        [result.session, 1, "state"],
        [result.session, 2, "failure"],
        [result.session, 3, "state"],
      ], "channel messages in order");
      equal(await page.evaluate(() => window.__order), coreOrder.filter(([id]) => id === result.session), "the answer in its place among the channel messages");
      const events = await page.evaluate(() => window.__events);
      // The window's own first snapshot may publish one more; each is the guest's.
      check(events.length >= 1 && events.every((e) => e.status === "guest"), `the global event (${JSON.stringify(events)})`);
    },
  },
];
