// The server end of a WebSocket (RFC 6455), enough for the harness's relay to a page:
// text messages from the page, binary ones to it, ping, close. Node 20 has no WebSocket
// server of its own.
import { createHash } from "node:crypto";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const MAX_MESSAGE = 256 * 1024 * 1024;

// Completes the handshake of an HTTP upgrade request and returns the connection:
// {sendBinary(pieces), close(), onmessage(text), onclose()}, the handlers set by the
// caller. `sendBinary` sends one message made of `pieces` (Buffers or texts, as UTF-8)
// without joining them.
// Null (and the request refused) when it is no WebSocket request.
export function acceptWebSocket(req, socket, head) {
  const key = req.headers["sec-websocket-key"];
  if (req.headers.upgrade?.toLowerCase() !== "websocket" || typeof key !== "string") {
    socket.end("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return null;
  }
  const accept = createHash("sha1").update(key + GUID).digest("base64");
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  // Small frames go out at once: a relay waits on every round trip.
  socket.setNoDelay(true);

  const conn = {
    open: true,
    onmessage: () => {},
    onclose: () => {},
    sendBinary(pieces) {
      if (!conn.open) return;
      const buffers = pieces.map((p) => (typeof p === "string" ? Buffer.from(p, "utf8") : p));
      socket.cork();
      socket.write(header(0x2, buffers.reduce((n, b) => n + b.length, 0)));
      for (const b of buffers) if (b.length) socket.write(b);
      socket.uncork();
    },
    close() {
      if (!conn.open) return;
      socket.end(frame(0x8, Buffer.alloc(0)));
      finish();
    },
  };
  const finish = () => {
    if (!conn.open) return;
    conn.open = false;
    conn.onclose();
  };
  socket.on("close", finish);
  socket.on("error", () => socket.destroy());

  let buffered = head?.length ? Buffer.from(head) : Buffer.alloc(0);
  let parts = [];
  socket.on("data", (data) => {
    buffered = buffered.length ? Buffer.concat([buffered, data]) : data;
    for (;;) {
      const f = parse(buffered);
      if (f === null) break;
      if (f.error) {
        socket.destroy();
        finish();
        return;
      }
      buffered = buffered.subarray(f.size);
      if (f.opcode === 0x8) {
        conn.close();
        return;
      }
      if (f.opcode === 0x9) socket.write(frame(0xa, f.payload));
      if (f.opcode === 0x1 || f.opcode === 0x0) {
        parts.push(f.payload);
        if (f.fin) {
          const text = Buffer.concat(parts).toString("utf8");
          parts = [];
          conn.onmessage(text);
        }
      }
    }
  });
  return conn;
}

// A final frame's header for a payload of `n` bytes (server frames are not masked).
function header(opcode, n) {
  const h = n < 126 ? Buffer.alloc(2) : n < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  h[0] = 0x80 | opcode;
  if (n < 126) h[1] = n;
  else if (n < 65536) (h[1] = 126), h.writeUInt16BE(n, 2);
  else (h[1] = 127), h.writeBigUInt64BE(BigInt(n), 2);
  return h;
}

function frame(opcode, payload) {
  return Buffer.concat([header(opcode, payload.length), payload]);
}

// One client frame from the start of `b`: {fin, opcode, payload, size}, null when it
// has not all arrived, {error} when it breaks the protocol (client frames are masked).
function parse(b) {
  if (b.length < 2) return null;
  const fin = (b[0] & 0x80) !== 0;
  const opcode = b[0] & 0x0f;
  if ((b[1] & 0x80) === 0) return { error: true };
  let n = b[1] & 0x7f;
  let at = 2;
  if (n === 126) {
    if (b.length < 4) return null;
    n = b.readUInt16BE(2);
    at = 4;
  } else if (n === 127) {
    if (b.length < 10) return null;
    const big = b.readBigUInt64BE(2);
    if (big > BigInt(MAX_MESSAGE)) return { error: true };
    n = Number(big);
    at = 10;
  }
  if (b.length < at + 4 + n) return null;
  const mask = b.subarray(at, at + 4);
  const payload = Buffer.from(b.subarray(at + 4, at + 4 + n));
  for (let i = 0; i < n; i++) payload[i] ^= mask[i & 3];
  return { fin, opcode, payload, size: at + 4 + n };
}
