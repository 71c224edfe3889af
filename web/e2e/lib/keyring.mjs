// A private Secret Service per installation: its own D-Bus session with an unlocked
// gnome-keyring, as scripts/with-keyring.sh makes one for a whole run. The core keeps
// the sign-in there, so pages of one installation share it and scenarios running side
// by side never see each other's tokens.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";

export function keyringAvailable() {
  return ["dbus-run-session", "gnome-keyring-daemon"].every(
    (tool) => spawnSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" }).status === 0,
  );
}

// Prints the bus address once the keyring is unlocked, then holds the session open
// until standard input ends.
const SESSION_SCRIPT = `
pw=$KAVO_KEYRING_PW
unset KAVO_KEYRING_PW
printf %s "$pw" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 125
echo "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null`;

// Starts one under `root` (a fresh folder); answers {address, stop()}.
export async function startKeyring(root) {
  for (const dir of ["home", "data", "cache", "config"]) mkdirSync(path.join(root, dir), { recursive: true });
  mkdirSync(path.join(root, "runtime"), { mode: 0o700 });
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CACHE_HOME: path.join(root, "cache"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_RUNTIME_DIR: path.join(root, "runtime"),
    // gnome-keyring will not create a login keyring with an empty password.
    KAVO_KEYRING_PW: randomBytes(24).toString("hex"),
  });
  const child = spawn("dbus-run-session", ["--", "sh", "-c", SESSION_SCRIPT], { env, stdio: ["pipe", "pipe", "ignore"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const address = await Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve)),
    exited.then(() => null),
    new Promise((resolve) => setTimeout(() => resolve(null), 20000)),
  ]);
  if (!address) {
    child.kill("SIGKILL");
    throw new Error("the private Secret Service did not start (dbus-run-session, gnome-keyring-daemon)");
  }
  return {
    address,
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}
