// A child process that speaks JSON lines: requests on stdin, one object per line on
// stdout. Standard error goes to a log file so a failing scenario can show it.
import { spawn } from "node:child_process";
import { createWriteStream } from "node:fs";

export const LONG_LINE = 1024 * 1024;

export class LineProcess {
  // onLongLine(pieces, length), when given, takes each line of more than `longLine` bytes
  // as the Buffers it arrived in, neither joined nor parsed: a relay passes them on as
  // they are (each fresh buffer of megabytes costs more in page faults than its copy).
  // `longLine` (LONG_LINE by default) is the length beyond which a line goes to onLongLine.
  constructor(command, args, { env, logFile, onLine, onLongLine, longLine = LONG_LINE }) {
    this.name = command.split("/").pop();
    this.child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
    this.log = logFile ? createWriteStream(logFile, { flags: "a" }) : null;
    if (this.log) this.child.stderr.pipe(this.log);
    else this.child.stderr.resume();
    this.onLine = onLine;
    this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve({ code, signal })));
    this.child.once("error", (e) => this.onLine?.({ $error: String(e) }));
    this.child.stdin.on("error", () => {}); // a child that died is reported by its exit
    // Lines are cut here rather than by readline, which joins and searches the whole line
    // again for every chunk that arrives: an answer of megabytes (a file's bytes) took seconds.
    let held = [];
    let heldBytes = 0;
    const take = (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        message = { $text: line };
      }
      this.onLine?.(message);
    };
    this.child.stdout.on("data", (chunk) => {
      let start = 0;
      for (let end = chunk.indexOf(10); end >= 0; end = chunk.indexOf(10, start)) {
        held.push(chunk.subarray(start, end));
        heldBytes += end - start;
        const pieces = held;
        const length = heldBytes;
        held = [];
        heldBytes = 0;
        start = end + 1;
        if (onLongLine && length > longLine) {
          onLongLine(pieces, length);
          continue;
        }
        const line = Buffer.concat(pieces, length).toString("utf8");
        take(line.endsWith("\r") ? line.slice(0, -1) : line);
      }
      if (start < chunk.length) {
        held.push(chunk.subarray(start));
        heldBytes += chunk.length - start;
      }
    });
    this.child.stdout.on("end", () => {
      if (held.length) take(Buffer.concat(held).toString("utf8"));
      held = [];
      heldBytes = 0;
    });
  }

  send(object) {
    if (this.child.stdin.writable) this.child.stdin.write(JSON.stringify(object) + "\n");
  }

  // Ends stdin (both programs finish their work and leave), then kills after a grace.
  async stop(graceMs = 5000) {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), graceMs);
    const result = await this.exited;
    clearTimeout(timer);
    await new Promise((resolve) => (this.log ? this.log.end(resolve) : resolve()));
    return result;
  }
}
