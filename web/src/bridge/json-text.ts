// A long UTF-8 text as a JSON string (quoted and escaped), in parts that join to it. It
// imports nothing, so a worker can use it without taking the bridge along.

// A byte order mark stays a character of the text.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

/** The parts' length in UTF-16 units (a pair may be cut in two: the parts are joined again). */
export const JSON_TEXT_PART = 1 << 20;

/** The text of `bytes` as a JSON string, in parts of `part` units. */
export function jsonTextParts(bytes: Uint8Array, part = JSON_TEXT_PART): string[] {
  const json = JSON.stringify(decoder.decode(bytes));
  const parts: string[] = [];
  for (let from = 0; from < json.length; from += part) parts.push(json.slice(from, from + part));
  return parts;
}
