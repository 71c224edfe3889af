// Base64 as the shell sends bytes: the standard alphabet, padded. It imports nothing, so
// a worker can use it without taking the bridge along.

type FromBase64 = (s: string) => Uint8Array;
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;

/** The bytes of a Base64 piece as the shell sends it (standard alphabet, padded). */
export function base64Bytes(base64: string): Uint8Array {
  // The engine's own decoder where it has one (current Chromium and WebKit): it runs at
  // memory speed, where a loop over the text is many times slower.
  if (nativeFromBase64) return nativeFromBase64.call(Uint8Array, base64);
  const binary = atob(base64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
