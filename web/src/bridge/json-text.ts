// A long UTF-8 text as a JSON string (quoted and escaped), written as UTF-8 bytes in a
// worker, and those bytes made into a string on the page in parts. It imports nothing,
// so a worker can use it without taking the bridge along.

// A byte order mark stays a character of the text.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
const encoder = new TextEncoder();

/** The text of `bytes` as a JSON string, in UTF-8. */
export function jsonTextBytes(bytes: Uint8Array): Uint8Array {
  return encoder.encode(JSON.stringify(decoder.decode(bytes)));
}

/** The bytes the page decodes in one go (a few milliseconds). */
export const DECODE_PART = 1 << 20;

/**
 * UTF-8 bytes as a string, decoded a part at a time with `between()` awaited after
 * each part: the string joins the parts, which the engine does without copying them.
 */
export async function decodeInParts(bytes: Uint8Array, between: () => Promise<void>, part = DECODE_PART): Promise<string> {
  const parts = new TextDecoder("utf-8", { ignoreBOM: true });
  let text = "";
  for (let from = 0; from < bytes.length; from += part) {
    text += parts.decode(bytes.subarray(from, from + part), { stream: true });
    await between();
  }
  return text + parts.decode();
}
