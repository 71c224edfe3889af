// A real HTTP server on 127.0.0.1 for the API page's scenarios. It records every request
// it receives (method, target, headers, body bytes) and answers by path:
//   /echo        200 JSON {method, url, headers, body}
//   /slow        answers after 30 s unless the client goes away first (recorded as aborted)
//   /big         200 text/plain of 6 MiB
//   /image       200 image/png (a 2×2 PNG)
//   /cookies     200 with two Set-Cookie headers
//   /status/N    status N, empty body
//   /gzip        200 JSON, gzip-coded
//   /bad-gzip    200 marked gzip, whose bytes are no gzip
import http from "node:http";
import { gzipSync } from "node:zlib";

// A 2×2 PNG: red, green, blue and yellow pixels.
export const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAwAAi/gMJABvyA/1NQqYrAAAAAElFTkSuQmCC",
  "base64",
);

export async function startApiPeer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const entry = { method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body: Buffer.concat(chunks), aborted: false };
      seen.push(entry);
      const path = req.url.split("?")[0];
      if (path === "/slow") {
        const timer = setTimeout(() => res.end("late"), 30000);
        res.on("close", () => {
          clearTimeout(timer);
          if (!res.writableFinished) entry.aborted = true;
        });
        return;
      }
      if (path === "/big") {
        const body = Buffer.alloc(6 * 1024 * 1024, "a");
        res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": body.length });
        res.end(body);
        return;
      }
      if (path === "/long-line") {
        res.writeHead(200, { "Content-Type": "text/plain" });
        res.end("x".repeat(3000) + "\nend\n");
        return;
      }
      if (path === "/minified") {
        const items = Array.from({ length: 400 }, (_, i) => ({ id: i, name: `item-${i}`, tags: ["a", "b"] }));
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ items }));
        return;
      }
      if (path === "/image") {
        res.writeHead(200, { "Content-Type": "image/png" });
        res.end(PNG);
        return;
      }
      if (path === "/cookies") {
        res.setHeader("Set-Cookie", ["session=abc123; Path=/; HttpOnly", "theme=dark; Max-Age=60; Secure"]);
        res.writeHead(200, { "Content-Type": "text/plain" });
        res.end("ok");
        return;
      }
      if (path === "/gzip") {
        const users = Array.from({ length: 40 }, (_, i) => ({ id: i + 1, name: `user-${i + 1}`, roles: ["reader"] }));
        res.writeHead(200, { "Content-Type": "application/json", "Content-Encoding": "gzip" });
        res.end(gzipSync(JSON.stringify({ users })));
        return;
      }
      if (path === "/bad-gzip") {
        res.writeHead(200, { "Content-Type": "application/json", "Content-Encoding": "gzip" });
        res.end(Buffer.from([0x1f, 0x8b, 0xff, 0x00, 0x80, 0xfe, 0x41]));
        return;
      }
      const status = /^\/status\/(\d{3})$/.exec(path);
      if (status) {
        res.writeHead(Number(status[1]));
        res.end();
        return;
      }
      const body = JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: entry.body.toString("utf8") });
      res.writeHead(200, { "Content-Type": "application/json", "X-Peer": "api-peer" });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    seen,
    last: (path) => [...seen].reverse().find((e) => e.url.split("?")[0] === path),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
