// Timestamps and UUIDs: unit detection at its boundaries, zones, date text, UUID order and bits.
import { describe, expect, it } from "vitest";
import { InputError } from "../src/tools/developer/bytes";
import {
  dayOfYear,
  detectUnit,
  inUnit,
  isoIn,
  isoWeekText,
  parseDate,
  parseTimestamp,
  rfc2822In,
  wallAt,
} from "../src/tools/developer/time";
import { formatUuid, generateUuids, inspectUuid, parseUuid } from "../src/tools/developer/uuids";

describe("timestamps", () => {
  it.each([
    [0n, "s"],
    [1_700_000_000n, "s"],
    [99_999_999_999n, "s"],
    [100_000_000_000n, "ms"],
    [1_700_000_000_000n, "ms"],
    [99_999_999_999_999n, "ms"],
    [100_000_000_000_000n, "us"],
    [1_700_000_000_000_000n, "us"],
    [99_999_999_999_999_999n, "us"],
    [100_000_000_000_000_000n, "ns"],
    [1_700_000_000_000_000_000n, "ns"],
    [-1_700_000_000_000n, "ms"],
  ])("%s is in %s", (value, unit) => {
    expect(detectUnit(value)).toBe(unit);
  });

  it("keeps every digit of a nanosecond stamp and honours a chosen unit", () => {
    const ns = parseTimestamp("1700000000123456789", "auto");
    expect(ns).toEqual({ ns: 1_700_000_000_123_456_789n, unit: "ns", detected: true });
    expect(isoIn(ns.ns, "UTC", ns.unit)).toBe("2023-11-14T22:13:20.123456789Z");
    expect(parseTimestamp("1700000000", "ms").ns).toBe(1_700_000_000_000_000n);
    expect(parseTimestamp("1700000000.5", "auto").ns).toBe(1_700_000_000_500_000_000n);
    expect(inUnit(-1n, "s")).toBe("-1");
    expect(() => parseTimestamp("17e9", "auto")).toThrow(InputError);
    expect(() => parseTimestamp("9".repeat(30), "s")).toThrow(InputError);
  });

  it("shows an instant in a zone, in RFC 2822, by day of year and ISO week", () => {
    const ns = parseTimestamp("1798753306", "s").ns; // 2026-12-31T21:41:46Z
    expect(isoIn(ns, "UTC", "s")).toBe("2026-12-31T21:41:46Z");
    expect(isoIn(ns, "Asia/Shanghai", "s")).toBe("2027-01-01T05:41:46+08:00");
    expect(isoIn(ns, "America/St_Johns", "ms")).toBe("2026-12-31T18:11:46.000-03:30");
    expect(rfc2822In(ns, "Asia/Shanghai")).toBe("Fri, 01 Jan 2027 05:41:46 +0800");
    const w = wallAt(Number(ns / 1_000_000n), "UTC");
    expect(dayOfYear(w)).toBe(365);
    expect(isoWeekText(w)).toBe("2026-W53-4");
    expect(isoWeekText(wallAt(Date.UTC(2027, 0, 1), "UTC"))).toBe("2026-W53-5");
    expect(isoWeekText(wallAt(Date.UTC(2024, 11, 30), "UTC"))).toBe("2025-W01-1");
    expect(dayOfYear(wallAt(Date.UTC(2024, 11, 31), "UTC"))).toBe(366);
  });

  it.each([
    ["2026-12-14T21:41:46Z", "UTC", 1_797_284_506_000_000_000n, false],
    ["2026-12-14T21:41:46.5+08:00", "UTC", 1_797_255_706_500_000_000n, false],
    ["20261214T214146Z", "UTC", 1_797_284_506_000_000_000n, false],
    ["Mon, 14 Dec 2026 21:41:46 +0000", "UTC", 1_797_284_506_000_000_000n, false],
    ["2026-12-14 21:41:46", "Asia/Shanghai", 1_797_255_706_000_000_000n, true],
    ["2026/12/14 21:41", "UTC", 1_797_284_460_000_000_000n, true],
    ["2026-12-14", "UTC", 1_797_206_400_000_000_000n, true],
  ])("reads %s (in %s)", (text, zone, ns, usedZone) => {
    expect(parseDate(text, zone)).toEqual({ ns, usedZone });
  });

  it.each([
    ["03/04/2025", /歧义/],
    ["26-12-14", /两位数/],
    ["2026-02-29", /没有 29 日/],
    ["2026-12-14T24:00", /小时/],
    ["Tue, 14 Dec 2026 21:41:46 +0000", /星期/],
    ["2026-03-08 02:30", /不存在/], // New York springs forward
    ["2026-11-01 01:30", /两次/], // and falls back
    ["yesterday", /无法识别/],
  ])("refuses %s", (text, reason) => {
    expect(() => parseDate(text, "America/New_York")).toThrow(reason);
  });
});

describe("UUIDs", () => {
  it("makes version 7 UUIDs in ascending order with the version and variant bits set", () => {
    const batch = generateUuids(7, 1000);
    expect(batch).toHaveLength(1000);
    expect([...batch].sort()).toEqual(batch);
    expect(new Set(batch).size).toBe(1000);
    const before = Date.now();
    for (const u of batch) {
      expect(u).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }
    const info = inspectUuid(parseUuid(batch[0]!));
    expect(info).toMatchObject({ version: 7, variant: "rfc" });
    expect(Math.abs(info.timeMs! - before)).toBeLessThan(5000);
  });

  it("makes versions 1 and 4 and reads a version 1 time", () => {
    for (const [v, re] of [
      [4, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]/],
      [1, /^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab]/],
    ] as const) {
      for (const u of generateUuids(v, 20)) expect(u).toMatch(re);
    }
    // RFC 9562 appendix A.1: 1998-02-04T22:13:53.151182Z.
    const info = inspectUuid(parseUuid("C232AB00-9414-11EC-B3C8-9F6BDECED846"));
    expect(info).toMatchObject({ version: 1, variant: "rfc", clockSeq: 0x33c8, node: "9f:6b:de:ce:d8:46" });
    expect(new Date(info.timeMs!).toISOString()).toBe("2022-02-22T19:22:22.000Z");
  });

  it("reads and writes the usual spellings", () => {
    const c = "017f22e2-79b0-7cc3-98c4-dc0c0c07398f";
    for (const s of [c, c.toUpperCase(), `{${c}}`, `urn:uuid:${c}`, c.replace(/-/g, "")]) expect(inspectUuid(parseUuid(s)).canonical).toBe(c);
    expect(formatUuid(c, { upper: true, hyphens: false, braces: true })).toBe("{017F22E279B07CC398C4DC0C0C07398F}");
    expect(inspectUuid(parseUuid("00000000-0000-0000-0000-000000000000")).special).toBe("nil");
  });

  it.each([
    ["017f22e2-79b0-7cc3-98c4-dc0c0c07398g", 35],
    ["017f22e279b0-7cc3-98c4-dc0c0c07398f", 12],
    ["017f22e2-79b0-7cc3-98c4", 0],
  ])("%s fails at %i", (text, at) => {
    try {
      parseUuid(text);
      expect.unreachable();
    } catch (e) {
      expect((e as InputError).position).toBe(at);
    }
  });
});
