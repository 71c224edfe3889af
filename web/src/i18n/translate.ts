// Pure translation: no storage, no DOM, so that unit tests can drive it directly.

/** A dictionary entry: one text, or a singular and a plural form chosen by the first argument. */
export type Entry = string | { one: string; other: string };
export type Dictionary = Readonly<Record<string, Entry>>;
export type Language = "zh-CN" | "en-US";
export type Arg = string | number;

// English has one singular form: exactly 1.
function isOne(arg: Arg | undefined): boolean {
  if (typeof arg === "number") return arg === 1;
  if (typeof arg === "string") return arg.trim() === "1";
  return false;
}

/** Replaces {0}, {1}, … by the arguments; a placeholder without an argument stays as it is. */
export function format(text: string, args: readonly Arg[]): string {
  if (args.length === 0) return text;
  return text.replace(/\{(\d+)\}/g, (whole, index: string) => {
    const arg = args[Number(index)];
    return arg === undefined ? whole : String(arg);
  });
}

/**
 * The text for `zh` in the given dictionary (null: the Chinese source text itself), with
 * the plural form picked by the first argument and the placeholders filled in. A missing
 * entry keeps the Chinese text.
 */
export function translate(dictionary: Dictionary | null, zh: string, args: readonly Arg[]): string {
  let text = zh;
  if (dictionary) {
    const entry = Object.prototype.hasOwnProperty.call(dictionary, zh) ? dictionary[zh] : undefined;
    if (typeof entry === "string") text = entry;
    else if (entry) text = isOne(args[0]) ? entry.one : entry.other;
  }
  return format(text, args);
}

/**
 * The interface language for a stored "kavo.language" value and the system language:
 * the two known values are used as they are, anything else follows the system.
 */
export function resolveLanguage(stored: string | null | undefined, systemLanguage: string | null | undefined): Language {
  if (stored === "zh-CN" || stored === "en-US") return stored;
  return (systemLanguage ?? "").toLowerCase().startsWith("zh") ? "zh-CN" : "en-US";
}
