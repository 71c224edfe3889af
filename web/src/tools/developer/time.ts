// Timestamps and dates. An instant is a count of nanoseconds since 1970-01-01T00:00:00Z
// (a bigint, so nanosecond input keeps its digits); wall-clock fields in a time zone
// come from Intl, so any IANA zone the engine knows works.
import { t } from "../../i18n";
import { InputError } from "./bytes";

export type Unit = "s" | "ms" | "us" | "ns";
export const UNITS: readonly Unit[] = ["s", "ms", "us", "ns"];
const NS_PER: Readonly<Record<Unit, bigint>> = { s: 1_000_000_000n, ms: 1_000_000n, us: 1_000n, ns: 1n };
const FRACTION_DIGITS: Readonly<Record<Unit, number>> = { s: 0, ms: 3, us: 6, ns: 9 };

/** Dates the engine can show: ±100,000,000 days around 1970 (±8.64e15 ms). */
const MAX_MS = 8_640_000_000_000_000n;

/**
 * The unit a count most likely has, by its size: up to 11 digits seconds (until the year
 * 5138), then milliseconds, microseconds, and nanoseconds from 10^17 on.
 */
export function detectUnit(value: bigint): Unit {
  const size = value < 0n ? -value : value;
  if (size < 100_000_000_000n) return "s";
  if (size < 100_000_000_000_000n) return "ms";
  if (size < 100_000_000_000_000_000n) return "us";
  return "ns";
}

export interface ParsedTimestamp {
  ns: bigint;
  unit: Unit;
  detected: boolean;
}

/** "1700000000", "-5", "1700000000.5" (a fraction of the unit); unit "auto" detects it. */
export function parseTimestamp(text: string, unit: Unit | "auto"): ParsedTimestamp {
  const trimmed = text.trim().replace(/[_,\s]/g, "");
  const m = /^([+-]?)(\d+)(?:\.(\d+))?$/.exec(trimmed);
  if (!m) {
    const at = text.search(/[^\d\s+\-._,]/);
    throw new InputError(t("时间戳只能是整数或小数，第 {0} 个字符不是数字", (at < 0 ? 0 : at) + 1), at < 0 ? 0 : at);
  }
  const whole = BigInt(m[2]!);
  const chosen = unit === "auto" ? detectUnit(whole) : unit;
  const per = NS_PER[chosen];
  let ns = whole * per;
  if (m[3]) {
    const digits = m[3].slice(0, 18);
    ns += (BigInt(digits) * per) / 10n ** BigInt(digits.length);
  }
  if (m[1] === "-") ns = -ns;
  if ((ns < 0n ? -ns : ns) / 1_000_000n > MAX_MS) throw new InputError(t("时间超出可表示的范围（约公元前 27 万年到公元 27 万年）"), 0);
  return { ns, unit: chosen, detected: unit === "auto" };
}

/** Milliseconds since the epoch (floored) and the nanoseconds within that millisecond. */
export function splitNs(ns: bigint): { ms: number; subMs: number } {
  let ms = ns / 1_000_000n;
  let rest = ns % 1_000_000n;
  if (rest < 0n) {
    ms -= 1n;
    rest += 1_000_000n;
  }
  return { ms: Number(ms), subMs: Number(rest) };
}

export function inUnit(ns: bigint, unit: Unit): string {
  const per = NS_PER[unit];
  const q = ns / per;
  const r = ns % per;
  // Floors, so that a negative instant still counts whole units toward the past.
  return String(r < 0n ? q - 1n : q);
}

// ---- Wall-clock fields in a zone

export interface Wall {
  year: number;
  month: number; // 1-12
  day: number;
  hour: number;
  minute: number;
  second: number;
}

const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(zone: string): Intl.DateTimeFormat {
  let f = formatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      era: "short",
      year: "numeric",
      month: "numeric",
      day: "numeric",
      hour: "numeric",
      minute: "numeric",
      second: "numeric",
    });
    formatters.set(zone, f);
  }
  return f;
}

/** Whether the engine knows `zone`. */
export function validZone(zone: string): boolean {
  try {
    formatter(zone);
    return true;
  } catch {
    return false;
  }
}

export function systemZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
}

/** Every IANA zone the engine lists, UTC included. */
export function allZones(): string[] {
  const list = typeof Intl.supportedValuesOf === "function" ? Intl.supportedValuesOf("timeZone") : [];
  return list.includes("UTC") ? list : ["UTC", ...list];
}

export function wallAt(ms: number, zone: string): Wall {
  const parts = formatter(zone).formatToParts(new Date(ms));
  const get = (type: string) => Number(parts.find((p) => p.type === type)?.value ?? 0);
  const bc = parts.find((p) => p.type === "era")?.value === "BC";
  const year = bc ? 1 - get("year") : get("year");
  return { year, month: get("month"), day: get("day"), hour: get("hour") % 24, minute: get("minute"), second: get("second") };
}

function wallAsUtc(w: Wall): number {
  const d = new Date(0);
  d.setUTCFullYear(w.year, w.month - 1, w.day);
  d.setUTCHours(w.hour, w.minute, w.second, 0);
  return d.getTime();
}

/** The zone's offset from UTC at the instant, in milliseconds (east positive). */
export function offsetAt(ms: number, zone: string): number {
  const whole = Math.floor(ms / 1000) * 1000;
  return wallAsUtc(wallAt(whole, zone)) - whole;
}

/**
 * The instant a wall-clock time in `zone` names. A time the zone skips (clocks moved
 * forward) or passes twice (clocks moved back) is an error, not a guess.
 */
export function instantOfWall(w: Wall, zone: string): number {
  const local = wallAsUtc(w);
  const offsets = new Set([offsetAt(local - 86_400_000, zone), offsetAt(local, zone), offsetAt(local + 86_400_000, zone)]);
  const fits = [...offsets].filter((o) => offsetAt(local - o, zone) === o).map((o) => local - o);
  const unique = [...new Set(fits)];
  if (unique.length === 0) throw new InputError(t("这个时间在 {0} 不存在（时钟在此拨快）", zone), 0);
  if (unique.length > 1) throw new InputError(t("这个时间在 {0} 出现两次（时钟在此拨回），有歧义；请写明时差", zone), 0);
  return unique[0]!;
}

// ---- Formats

const pad = (n: number, width = 2) => String(Math.abs(n)).padStart(width, "0");

function isoYear(y: number): string {
  return y >= 0 && y <= 9999 ? pad(y, 4) : (y < 0 ? "-" : "+") + pad(y, 6);
}

export function offsetText(offsetMs: number, colon = true): string {
  const minutes = Math.round(offsetMs / 60_000);
  const sign = minutes < 0 ? "-" : "+";
  const a = Math.abs(minutes);
  return `${sign}${pad(Math.floor(a / 60))}${colon ? ":" : ""}${pad(a % 60)}`;
}

function fraction(ns: bigint, digits: number): string {
  if (digits === 0) return "";
  let rest = ns % 1_000_000_000n;
  if (rest < 0n) rest += 1_000_000_000n;
  return "." + String(rest).padStart(9, "0").slice(0, digits);
}

/** ISO 8601 in `zone` ("Z" for UTC), with as many fraction digits as the unit carries. */
export function isoIn(ns: bigint, zone: string | "UTC", unit: Unit = "ms"): string {
  const { ms } = splitNs(ns);
  const utc = zone === "UTC";
  const offset = utc ? 0 : offsetAt(ms, zone);
  const w = utc ? wallAt(ms, "UTC") : wallAt(ms, zone);
  const tail = utc ? "Z" : offsetText(offset);
  return `${isoYear(w.year)}-${pad(w.month)}-${pad(w.day)}T${pad(w.hour)}:${pad(w.minute)}:${pad(w.second)}${fraction(ns, FRACTION_DIGITS[unit])}${tail}`;
}

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function weekday(w: Wall): number {
  return new Date(wallAsUtc({ ...w, hour: 12, minute: 0, second: 0 })).getUTCDay();
}

/** RFC 2822 ("Mon, 14 Dec 2026 21:41:46 +0800"); its years run from 1900. */
export function rfc2822In(ns: bigint, zone: string): string | null {
  const { ms } = splitNs(ns);
  const w = wallAt(ms, zone);
  if (w.year < 1900 || w.year > 9999) return null;
  return `${DAYS[weekday(w)]}, ${pad(w.day)} ${MONTHS[w.month - 1]} ${w.year} ${pad(w.hour)}:${pad(w.minute)}:${pad(w.second)} ${offsetText(zone === "UTC" ? 0 : offsetAt(ms, zone), false)}`;
}

export function dayOfYear(w: Wall): number {
  const start = wallAsUtc({ year: w.year, month: 1, day: 1, hour: 0, minute: 0, second: 0 });
  return Math.round((wallAsUtc({ ...w, hour: 0, minute: 0, second: 0 }) - start) / 86_400_000) + 1;
}

/** The ISO 8601 week date: week-numbering year, week 1-53, weekday 1 (Monday) to 7. */
export function isoWeek(w: Wall): { year: number; week: number; day: number } {
  const day = weekday(w) || 7;
  // The week belongs to the year of its Thursday.
  const thursday = new Date(wallAsUtc({ ...w, hour: 0, minute: 0, second: 0 }) + (4 - day) * 86_400_000);
  const year = thursday.getUTCFullYear();
  const jan1 = wallAsUtc({ year, month: 1, day: 1, hour: 0, minute: 0, second: 0 });
  const week = Math.floor((thursday.getTime() - jan1) / 86_400_000 / 7) + 1;
  return { year, week, day };
}

export function isoWeekText(w: Wall): string {
  const { year, week, day } = isoWeek(w);
  return `${isoYear(year)}-W${pad(week)}-${day}`;
}

/** "3 hours ago" / "in 2 days" in the interface language, from the largest fitting unit. */
export function relativeText(ms: number, now: number, locale: string): string {
  const diff = ms - now;
  const abs = Math.abs(diff);
  const steps: [Intl.RelativeTimeFormatUnit, number][] = [
    ["year", 365.2425 * 86_400_000],
    ["month", 30.436875 * 86_400_000],
    ["week", 7 * 86_400_000],
    ["day", 86_400_000],
    ["hour", 3_600_000],
    ["minute", 60_000],
    ["second", 1000],
  ];
  const rtf = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  for (const [unit, size] of steps) {
    if (abs >= size || unit === "second") return rtf.format(Math.trunc(diff / size), unit);
  }
  return rtf.format(0, "second");
}

/** A span as "2 h 5 min" / "3 d 4 h" / "12 s": the two largest units that matter. */
export function spanText(ms: number): string {
  let s = Math.floor(Math.abs(ms) / 1000);
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  if (d > 0) return h > 0 ? t("{0} 天 {1} 小时", d, h) : t("{0} 天", d);
  if (h > 0) return m > 0 ? t("{0} 小时 {1} 分钟", h, m) : t("{0} 小时", h);
  if (m > 0) return s > 0 ? t("{0} 分 {1} 秒", m, s) : t("{0} 分钟", m);
  return t("{0} 秒", s);
}

// ---- Date text

export interface ParsedDate {
  ns: bigint;
  /** The text named no offset, so `zone` decided the instant. */
  usedZone: boolean;
}

const MONTH_INDEX: Readonly<Record<string, number>> = Object.fromEntries(MONTHS.map((m, i) => [m.toLowerCase(), i + 1]));

function daysIn(year: number, month: number): number {
  return [31, isLeap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1]!;
}
function isLeap(y: number): boolean {
  return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
}

function checkFields(w: Wall, fractionDigits: string | undefined): void {
  if (w.month < 1 || w.month > 12) throw new InputError(t("月份 {0} 不存在", w.month), 0);
  if (w.day < 1 || w.day > daysIn(w.year, w.month)) throw new InputError(t("{0} 年 {1} 月没有 {2} 日", w.year, w.month, w.day), 0);
  if (w.hour > 23) throw new InputError(t("小时 {0} 超出 0–23", w.hour), 0);
  if (w.minute > 59) throw new InputError(t("分钟 {0} 超出 0–59", w.minute), 0);
  if (w.second > 59) throw new InputError(t("秒 {0} 超出 0–59（不支持闰秒）", w.second), 0);
  if (fractionDigits && fractionDigits.length > 9) throw new InputError(t("秒的小数最多 9 位"), 0);
}

function offsetMs(text: string): number {
  if (text === "Z" || text === "z" || text === "UT" || text === "GMT" || text === "UTC") return 0;
  const m = /^([+-])(\d{2}):?(\d{2})?$/.exec(text)!;
  const hours = Number(m[2]);
  const minutes = Number(m[3] ?? "0");
  if (hours > 18 || minutes > 59) throw new InputError(t("时差“{0}”无效", text), 0);
  return (m[1] === "-" ? -1 : 1) * (hours * 60 + minutes) * 60_000;
}

function toNs(ms: number, fractionDigits: string | undefined): bigint {
  const frac = (fractionDigits ?? "").padEnd(9, "0").slice(0, 9);
  return BigInt(ms) * 1_000_000n + BigInt(frac || "0");
}

/**
 * ISO 8601 ("2026-12-14", "2026-12-14T21:41:46.5+08:00", "20261214T214146Z"),
 * "2026/12/14 21:41", and RFC 2822 ("Mon, 14 Dec 2026 21:41:46 +0800"). Text without an
 * offset is read in `zone`. Day-month orders that cannot be told apart ("03/04/2025"),
 * two-digit years and anything else fail with a reason.
 */
export function parseDate(input: string, zone: string): ParsedDate {
  const text = input.trim();
  if (!text) throw new InputError(t("请输入日期"), 0);
  let m =
    /^([+-]\d{6}|\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$/.exec(text) ??
    /^(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(?:(\d{2})(?:[.,](\d+))?)?)?(Z|[+-]\d{2}(?::?\d{2})?)?$/.exec(text) ??
    /^(\d{4})\/(\d{1,2})\/(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?()$/.exec(text);
  if (m) {
    const w: Wall = {
      year: Number(m[1]),
      month: Number(m[2]),
      day: Number(m[3]),
      hour: Number(m[4] ?? 0),
      minute: Number(m[5] ?? 0),
      second: Number(m[6] ?? 0),
    };
    checkFields(w, m[7]);
    const local = wallAsUtc(w);
    if (m[8]) return { ns: toNs(local - offsetMs(m[8]), m[7]), usedZone: false };
    return { ns: toNs(instantOfWall(w, zone), m[7]), usedZone: true };
  }
  m = /^(?:([A-Za-z]{3}),\s*)?(\d{1,2})\s+([A-Za-z]{3})\s+(\d{4})\s+(\d{2}):(\d{2})(?::(\d{2}))?\s+([+-]\d{4}|UT|GMT|Z|UTC)$/.exec(text);
  if (m) {
    const month = MONTH_INDEX[m[3]!.toLowerCase()];
    if (!month) throw new InputError(t("无法识别月份“{0}”", m[3]!), text.indexOf(m[3]!));
    const w: Wall = { year: Number(m[4]), month, day: Number(m[2]), hour: Number(m[5]), minute: Number(m[6]), second: Number(m[7] ?? 0) };
    checkFields(w, undefined);
    if (m[1] && DAYS.map((d) => d.toLowerCase()).indexOf(m[1].toLowerCase()) !== weekday(w))
      throw new InputError(t("{0} 不是星期 {1}，日期和星期不一致", `${w.year}-${pad(w.month)}-${pad(w.day)}`, m[1]), 0);
    return { ns: toNs(wallAsUtc(w) - offsetMs(m[8]!), undefined), usedZone: false };
  }
  if (/^\d{1,2}[/.-]\d{1,2}[/.-]\d{4}\b/.test(text))
    throw new InputError(t("日期有歧义：分不清哪个是日、哪个是月（例如 03/04/2025）；请写成 2025-04-03"), 0);
  if (/^\d{2}[-/.]\d{1,2}[-/.]\d{1,2}\b/.test(text)) throw new InputError(t("两位数的年份有歧义；请写全四位年份"), 0);
  throw new InputError(t("无法识别的日期；可用 ISO 8601（2026-12-14T21:41:46+08:00）或 RFC 2822（Mon, 14 Dec 2026 21:41:46 +0800）"), 0);
}
