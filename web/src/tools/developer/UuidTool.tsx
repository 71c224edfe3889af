// UUIDs: a batch of new ones in the chosen spelling, and what a pasted one says about itself.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { RefreshCw } from "lucide-preact";
import { Button, SegmentedControl } from "../../components";
import { t, useLanguage } from "../../i18n";
import { InputError } from "./bytes";
import { usePersisted } from "./persist";
import { isoIn } from "./time";
import { Checkbox, InputProblem, Options, Output, selectAt, TextBox, ValueRow } from "./ui";
import { formatUuid, generateUuids, inspectUuid, MAX_BATCH, parseUuid, type UuidVersion, type Variant } from "./uuids";

export function UuidTool() {
  const language = useLanguage();
  const [version, setVersion] = usePersisted<"1" | "4" | "7">("uuid", "version", "4", ["1", "4", "7"]);
  const [countText, setCountText] = usePersisted("uuid", "count", "1");
  const [upper, setUpper] = usePersisted("uuid", "upper", false);
  const [hyphens, setHyphens] = usePersisted("uuid", "hyphens", true);
  const [braces, setBraces] = usePersisted("uuid", "braces", false);
  const [pasted, setPasted] = usePersisted("uuid", "inspect", "");
  const [batch, setBatch] = useState<string[]>([]);
  const box = useRef<HTMLInputElement>(null);

  const count = Number(countText);
  const countOk = Number.isInteger(count) && count >= 1 && count <= MAX_BATCH;
  const generate = () => {
    if (countOk) setBatch(generateUuids(Number(version) as UuidVersion, count));
  };
  useEffect(generate, [version]);

  const text = batch.map((u) => formatUuid(u, { upper, hyphens, braces })).join("\n");

  const inspected = useMemo(() => {
    if (!pasted.trim()) return null;
    try {
      return inspectUuid(parseUuid(pasted));
    } catch (e) {
      if (e instanceof InputError) return e;
      throw e;
    }
  }, [pasted, language]);

  const variants: Record<Variant, string> = {
    ncs: t("NCS（已废弃）"),
    rfc: t("RFC 9562（RFC 4122）"),
    microsoft: t("Microsoft（旧式 GUID）"),
    future: t("保留给将来"),
  };
  const versionText = (v: number) =>
    ({
      1: t("版本 1（时间与节点）"),
      3: t("版本 3（MD5 名称）"),
      4: t("版本 4（随机）"),
      5: t("版本 5（SHA-1 名称）"),
      6: t("版本 6（重排的时间）"),
      7: t("版本 7（按时间排序）"),
      8: t("版本 8（自定义）"),
    })[v] ?? t("版本 {0}", v);

  return (
    <div class="dev-tool">
      <Options label={t("选项")}>
        <SegmentedControl
          label={t("版本")}
          value={version}
          onChange={setVersion}
          options={[
            { value: "4", label: "v4" },
            { value: "7", label: "v7" },
            { value: "1", label: "v1" },
          ]}
        />
        <span class="dev-select-wrap">
          <label class="dev-inline-label" for="dev-uuid-count">
            {t("数量")}
          </label>
          <input
            id="dev-uuid-count"
            class="dev-input dev-number"
            type="number"
            min={1}
            max={MAX_BATCH}
            value={countText}
            aria-invalid={!countOk || undefined}
            onInput={(e) => setCountText((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Enter" && generate()}
          />
        </span>
        <Checkbox label={t("大写")} checked={upper} onChange={setUpper} />
        <Checkbox label={t("连字符")} checked={hyphens} onChange={setHyphens} />
        <Checkbox label={t("花括号")} checked={braces} onChange={setBraces} />
        <Button variant="primary" icon={<RefreshCw size={14} />} onClick={generate} disabled={!countOk}>
          {t("生成")}
        </Button>
      </Options>
      {!countOk && <InputProblem message={t("数量应在 1 到 {0} 之间", MAX_BATCH)} />}
      <Output label={t("生成的 UUID")} value={text} rows={Math.min(12, Math.max(3, batch.length))} aside={<span class="dev-count">{t("{0} 个", batch.length)}</span>} />

      <section class="dev-section" aria-labelledby="dev-uuid-inspect">
        <h3 id="dev-uuid-inspect" class="dev-section-title">
          {t("解析 UUID")}
        </h3>
        <TextBox
          label={t("要解析的 UUID")}
          value={pasted}
          onInput={setPasted}
          single
          inputRef={box}
          invalid={inspected instanceof InputError}
          placeholder="017f22e2-79b0-7cc3-98c4-dc0c0c07398f"
        />
        {inspected instanceof InputError && <InputProblem message={inspected.message} onLocate={() => selectAt(box.current, inspected.position)} />}
        {inspected && !(inspected instanceof InputError) && (
          <div class="dev-rows">
            <ValueRow label={t("标准形式")} value={inspected.canonical} />
            {inspected.special ? (
              <ValueRow label={t("类型")} value={inspected.special === "nil" ? t("空 UUID（全 0）") : t("最大 UUID（全 F）")} />
            ) : (
              <>
                <ValueRow label={t("版本")} value={inspected.variant === "rfc" ? versionText(inspected.version) : "—"} />
                <ValueRow label={t("变体")} value={variants[inspected.variant]} />
              </>
            )}
            {inspected.timeMs !== null && <ValueRow label={t("时间（UTC）")} value={isoIn(BigInt(inspected.timeMs) * 1_000_000n, "UTC", "ms")} />}
            {inspected.clockSeq !== null && <ValueRow label={t("时钟序列")} value={String(inspected.clockSeq)} />}
            {inspected.node !== null && <ValueRow label={t("节点")} value={inspected.node} />}
          </div>
        )}
      </section>
    </div>
  );
}
