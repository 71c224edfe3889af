// Serves the built interface on 127.0.0.1 the way the desktop shell serves it from
// memory: "/" (with any query, such as "/?tool=json") is index.html, a file below the
// folder is itself, anything else is 404; every answer carries the shell's content
// security policy, so a page that would break in the window breaks here too.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { readFileSync } from "node:fs";
import path from "node:path";

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".wasm": "application/wasm",
  ".map": "application/json",
};

// The policy string of src/webui/assets.hpp, read from the source so the two never
// drift apart.
export function shellContentSecurityPolicy(sourceRoot) {
  const header = readFileSync(path.join(sourceRoot, "src/webui/assets.hpp"), "utf8");
  const decl = header.match(/kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!decl) throw new Error("kContentSecurityPolicy not found in src/webui/assets.hpp");
  return [...decl[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join("");
}

// `onUpgrade(fn)` hands the server's upgrade requests (the harness's relay socket) to
// `fn(req, socket, head)`; without it they are refused. `onRequest(fn)` offers each
// request to `fn(req, res)` first, which answers it and returns true when it is its own.
// `interfere(pattern, how)` lets a test hold back ("hold": until the returned function is
// called) or refuse ("fail": 404) the files whose path matches `pattern`.
export async function startStaticServer(root, { csp, extraFiles = {} } = {}) {
  const base = path.resolve(root);
  const rules = [];
  let own = () => false;
  const server = createServer(async (req, res) => {
    if (own(req, res)) return;
    const url = new URL(req.url, "http://127.0.0.1");
    let file = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
    const rule = rules.find((r) => r.pattern.test(file));
    if (rule?.how === "hold") await rule.released;
    if (rule?.how === "fail") {
      res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      res.end("refused by the test");
      return;
    }
    const headers = { "X-Content-Type-Options": "nosniff", "Referrer-Policy": "no-referrer", "Cache-Control": "no-store" };
    if (csp) headers["Content-Security-Policy"] = csp;
    try {
      let body;
      if (Object.hasOwn(extraFiles, file)) {
        body = Buffer.from(extraFiles[file]);
      } else {
        const full = path.resolve(base, "." + file);
        if (full !== base && !full.startsWith(base + path.sep)) throw new Error("outside");
        body = await readFile(full);
      }
      headers["Content-Type"] = MIME[path.extname(file)] || "application/octet-stream";
      res.writeHead(200, headers);
      res.end(req.method === "HEAD" ? undefined : body);
    } catch {
      res.writeHead(404, { ...headers, "Content-Type": "text/plain; charset=utf-8" });
      res.end("not found");
    }
  });
  let upgrade = (req, socket) => socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  const upgraded = new Set();
  server.on("upgrade", (req, socket, head) => {
    upgraded.add(socket);
    socket.once("close", () => upgraded.delete(socket));
    upgrade(req, socket, head);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    onUpgrade(fn) {
      upgrade = fn;
    },
    onRequest(fn) {
      own = fn;
    },
    interfere(pattern, how) {
      const rule = { pattern, how };
      rule.released = new Promise((resolve) => (rule.release = resolve));
      rules.push(rule);
      return () => {
        rules.splice(rules.indexOf(rule), 1);
        rule.release();
      };
    },
    close: () =>
      new Promise((resolve) => {
        for (const r of rules) r.release();
        server.closeAllConnections();
        for (const socket of upgraded) socket.destroy();
        server.close(() => resolve());
      }),
  };
}
