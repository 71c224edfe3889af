// Timestamps and dates: the time now, a timestamp read in any unit and shown in UTC and
// in a chosen zone, and date text turned back into timestamps.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ArrowDownToLine } from "lucide-preact";
import { Button, SegmentedControl } from "../../components";
import { language as currentLanguage, t, useLanguage } from "../../i18n";
import { InputError } from "./bytes";
import { usePersisted } from "./persist";
import {
  allZones,
  dayOfYear,
  inUnit,
  isoIn,
  isoWeekText,
  parseDate,
  parseTimestamp,
  relativeText,
  rfc2822In,
  splitNs,
  systemZone,
  validZone,
  wallAt,
  type Unit,
} from "./time";
import { InputProblem, TextBox, ValueRow } from "./ui";

const UNIT_NAMES = (): Record<Unit, string> => ({ s: t("秒"), ms: t("毫秒"), us: t("微秒"), ns: t("纳秒") });

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(id);
  }, [intervalMs]);
  return now;
}

export function TimeTool() {
  const language = useLanguage();
  const zones = useMemo(allZones, []);
  const [storedZone, setZone] = usePersisted("timestamp", "zone", systemZone());
  const zone = validZone(storedZone) ? storedZone : "UTC";
  const [stamp, setStamp] = usePersisted("timestamp", "stamp", "");
  const [unit, setUnit] = usePersisted<Unit | "auto">("timestamp", "unit", "auto", ["auto", "s", "ms", "us", "ns"]);
  const [dateText, setDateText] = usePersisted("timestamp", "date", "");
  const units = UNIT_NAMES();

  const parsed = useMemo(() => {
    if (!stamp.trim()) return null;
    try {
      return parseTimestamp(stamp, unit);
    } catch (e) {
      if (e instanceof InputError) return e;
      throw e;
    }
  }, [stamp, unit, language]);

  const date = useMemo(() => {
    if (!dateText.trim()) return null;
    try {
      return parseDate(dateText, zone);
    } catch (e) {
      if (e instanceof InputError) return e;
      throw e;
    }
  }, [dateText, zone, language]);

  const locale = currentLanguage();

  return (
    <div class="dev-tool">
      <div class="dev-zone">
        <label class="dev-inline-label" for="dev-zone">
          {t("时区")}
        </label>
        <select id="dev-zone" class="dev-select" value={zone} onChange={(e) => setZone((e.target as HTMLSelectElement).value)}>
          {zones.map((z) => (
            <option value={z}>{z === systemZone() ? t("{0}（系统）", z) : z}</option>
          ))}
        </select>
        {zone !== systemZone() && (
          <Button size="sm" variant="ghost" onClick={() => setZone(systemZone())}>
            {t("使用系统时区")}
          </Button>
        )}
      </div>

      <NowSection zone={zone} onUse={(now) => (setUnit("auto"), setStamp(String(now)))} />

      <section class="dev-section" aria-labelledby="dev-ts-title">
        <h3 id="dev-ts-title" class="dev-section-title">
          {t("时间戳 → 日期")}
        </h3>
        <div class="dev-inline">
          <TextBox label={t("时间戳")} value={stamp} onInput={setStamp} single placeholder="1700000000" invalid={parsed instanceof InputError} />
          <SegmentedControl
            label={t("单位")}
            value={unit}
            onChange={setUnit}
            options={[
              { value: "auto", label: t("自动") },
              { value: "s", label: units.s },
              { value: "ms", label: units.ms },
              { value: "us", label: units.us },
              { value: "ns", label: units.ns },
            ]}
          />
        </div>
        {parsed instanceof InputError && <InputProblem message={parsed.message} />}
        {parsed && !(parsed instanceof InputError) && (
          <>
            <p class="dev-meta">{parsed.detected ? t("按{0}解读（按位数自动识别）", units[parsed.unit]) : t("按{0}解读", units[parsed.unit])}</p>
            <InstantRows ns={parsed.ns} unit={parsed.unit} zone={zone} locale={locale} />
          </>
        )}
      </section>

      <section class="dev-section" aria-labelledby="dev-date-title">
        <h3 id="dev-date-title" class="dev-section-title">
          {t("日期 → 时间戳")}
        </h3>
        <TextBox
          label={t("日期文本")}
          value={dateText}
          onInput={setDateText}
          single
          placeholder="2026-12-14T21:41:46+08:00"
          invalid={date instanceof InputError}
        />
        {date instanceof InputError && <InputProblem message={date.message} />}
        {date && !(date instanceof InputError) && (
          <>
            {date.usedZone && <p class="dev-meta">{t("文本没有写时差，按 {0} 解读", zone)}</p>}
            <div class="dev-rows">
              <ValueRow label={units.s} value={inUnit(date.ns, "s")} />
              <ValueRow label={units.ms} value={inUnit(date.ns, "ms")} />
              <ValueRow label={units.us} value={inUnit(date.ns, "us")} />
              <ValueRow label={units.ns} value={inUnit(date.ns, "ns")} />
              <ValueRow label={t("ISO 8601（UTC）")} value={isoIn(date.ns, "UTC", "ms")} />
            </div>
          </>
        )}
      </section>
    </div>
  );
}

// The ticking parts tick alone, so the rest of the tool (a select of every zone) stays put.
function NowSection({ zone, onUse }: { zone: string; onUse: (now: number) => void }) {
  const now = useNow(250);
  const nowNs = BigInt(now) * 1_000_000n;
  const units = UNIT_NAMES();
  return (
    <section class="dev-section dev-now" aria-labelledby="dev-now-title">
      <div class="dev-section-head">
        <h3 id="dev-now-title" class="dev-section-title">
          {t("现在")}
        </h3>
        <Button size="sm" icon={<ArrowDownToLine size={14} />} onClick={() => onUse(now)}>
          {t("填入下方")}
        </Button>
      </div>
      <p class="dev-clock mono" aria-live="off">
        {isoIn(nowNs, zone, "s")}
      </p>
      <div class="dev-rows">
        <ValueRow label={units.s} value={inUnit(nowNs, "s")} />
        <ValueRow label={units.ms} value={String(now)} />
      </div>
    </section>
  );
}

function RelativeRow({ ms, locale }: { ms: number; locale: string }) {
  const now = useNow(1000);
  return <ValueRow label={t("相对时间")} value={relativeText(ms, now, locale)} />;
}

function InstantRows({ ns, unit, zone, locale }: { ns: bigint; unit: Unit; zone: string; locale: string }) {
  const { ms } = splitNs(ns);
  const w = wallAt(ms, zone);
  const rfc = rfc2822In(ns, zone);
  const weekday = new Intl.DateTimeFormat(locale, { weekday: "long", timeZone: zone }).format(new Date(ms));
  return (
    <div class="dev-rows">
      <ValueRow label={t("ISO 8601（UTC）")} value={isoIn(ns, "UTC", unit)} />
      {zone !== "UTC" && <ValueRow label={t("ISO 8601（{0}）", zone)} value={isoIn(ns, zone, unit)} />}
      {rfc && <ValueRow label="RFC 2822" value={rfc} />}
      <RelativeRow ms={ms} locale={locale} />
      <ValueRow label={t("星期")} value={weekday} />
      <ValueRow label={t("一年中的第几天")} value={String(dayOfYear(w))} />
      <ValueRow label={t("ISO 周")} value={isoWeekText(w)} />
      <ValueRow label={t("秒")} value={inUnit(ns, "s")} />
      <ValueRow label={t("毫秒")} value={inUnit(ns, "ms")} />
      <ValueRow label={t("微秒")} value={inUnit(ns, "us")} />
      <ValueRow label={t("纳秒")} value={inUnit(ns, "ns")} />
    </div>
  );
}
