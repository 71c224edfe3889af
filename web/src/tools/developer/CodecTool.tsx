// Base64, URL, HTML entities, hexadecimal and Unicode escapes: one input, one output,
// each codec both ways. Text becomes bytes only through a named character set, and the
// bytes a decoder yields are shown as text only when they are text in that set.
import { useMemo, useRef } from "preact/hooks";
import { ArrowUpDown } from "lucide-preact";
import { Button, SegmentedControl } from "../../components";
import { t, useLanguage } from "../../i18n";
import { CHARSET_LABELS, CHARSETS, decodeText, encodeText, InputError, type Charset } from "./bytes";
import type { ToolKey } from "./catalog";
import {
  base64Decode,
  base64Encode,
  hexDecode,
  hexEncode,
  htmlDecode,
  htmlEncode,
  unicodeEscape,
  unicodeUnescape,
  urlDecode,
  urlEncode,
  type EscapeStyle,
  type HexSeparator,
} from "./encodings";
import { usePersisted } from "./persist";
import { Base64Style, Checkbox, formatSize, InputProblem, Options, Output, Select, selectAt, TextBox } from "./ui";

export type CodecKey = Extract<ToolKey, "base64" | "url" | "html" | "hex" | "unicode">;
type Direction = "encode" | "decode";
type BytesView = "text" | "hex";

const charsetOptions = () => CHARSETS.map((c) => ({ value: c, label: CHARSET_LABELS[c] }));

interface Outcome {
  output: string;
  error: InputError | null;
  /** The error is in the output's bytes, not at a place in the input. */
  errorInBytes?: boolean;
  info?: string;
}

export function CodecTool({ codec }: { codec: CodecKey }) {
  const language = useLanguage();
  const [direction, setDirection] = usePersisted<Direction>(codec, "direction", "encode", ["encode", "decode"]);
  const [input, setInput] = usePersisted(codec, "input", "");
  const [charset, setCharset] = usePersisted<Charset>(codec, "charset", "utf-8", CHARSETS);
  const [urlSafe, setUrlSafe] = usePersisted(codec, "urlSafe", false);
  const [pad, setPad] = usePersisted(codec, "pad", true);
  const [view, setView] = usePersisted<BytesView>(codec, "view", "text", ["text", "hex"]);
  const [separator, setSeparator] = usePersisted<HexSeparator>(codec, "separator", "", ["", " ", ":", "-"]);
  const [upper, setUpper] = usePersisted(codec, "upper", false);
  const [whole, setWhole] = usePersisted(codec, "whole", false);
  const [plusIsSpace, setPlusIsSpace] = usePersisted(codec, "plus", false);
  const [nonAscii, setNonAscii] = usePersisted(codec, "nonAscii", false);
  const [style, setStyle] = usePersisted<EscapeStyle>(codec, "style", "u4", ["u4", "ubrace", "htmlhex"]);
  const [all, setAll] = usePersisted(codec, "all", false);
  const box = useRef<HTMLTextAreaElement>(null);
  const encode = direction === "encode";

  const outcome = useMemo((): Outcome => {
    if (input === "") return { output: "", error: null };
    try {
      switch (codec) {
        case "base64": {
          if (encode) {
            const bytes = encodeText(input, charset);
            return { output: base64Encode(bytes, { urlSafe, pad }), error: null, info: formatSize(bytes.length) };
          }
          const bytes = base64Decode(input);
          return bytesOut(bytes, view, charset, true);
        }
        case "hex": {
          if (encode) return { output: hexEncode(encodeText(input, charset), { separator, upper }), error: null };
          return bytesOut(hexDecode(input), "text", charset, false);
        }
        case "url":
          return { output: encode ? urlEncode(input, whole) : urlDecode(input, whole, plusIsSpace), error: null };
        case "html":
          return { output: encode ? htmlEncode(input, nonAscii) : htmlDecode(input), error: null };
        case "unicode":
          return { output: encode ? unicodeEscape(input, style, all) : unicodeUnescape(input), error: null };
      }
    } catch (e) {
      if (e instanceof InputError) return { output: "", error: e };
      throw e;
    }
  }, [codec, encode, input, charset, urlSafe, pad, view, separator, upper, whole, plusIsSpace, nonAscii, style, all, language]);

  const swap = () => {
    if (outcome.error || !outcome.output) return;
    setInput(outcome.output);
    setDirection(encode ? "decode" : "encode");
  };

  const names: Record<CodecKey, string> = { base64: "Base64", url: t("URL 编码"), html: t("HTML 实体"), hex: t("十六进制"), unicode: t("转义文本") };
  const coded = names[codec];
  const inputLabel = encode ? t("文本") : coded;
  const outputLabel = encode ? coded : codec === "base64" && view === "hex" ? t("字节（十六进制）") : t("文本");

  return (
    <div class="dev-tool">
      <Options label={t("选项")}>
        <SegmentedControl
          label={t("方向")}
          value={direction}
          onChange={setDirection}
          options={[
            { value: "encode", label: t("编码") },
            { value: "decode", label: t("解码") },
          ]}
        />
        {(codec === "base64" || codec === "hex") && (encode || view === "text") && (
          <Select label={t("字符集")} value={charset} options={charsetOptions()} onChange={setCharset} />
        )}
        {codec === "base64" && encode && (
          <Base64Style urlSafe={urlSafe} onUrlSafe={setUrlSafe} pad={pad} onPad={setPad} />
        )}
        {codec === "base64" && !encode && (
          <SegmentedControl
            label={t("结果显示为")}
            value={view}
            onChange={setView}
            options={[
              { value: "text", label: t("文本") },
              { value: "hex", label: t("十六进制字节") },
            ]}
          />
        )}
        {codec === "hex" && encode && (
          <>
            <Select
              label={t("分隔符")}
              value={separator}
              onChange={setSeparator}
              options={[
                { value: "", label: t("无") },
                { value: " ", label: t("空格") },
                { value: ":", label: t("冒号") },
                { value: "-", label: t("连字符") },
              ]}
            />
            <Checkbox label={t("大写")} checked={upper} onChange={setUpper} />
          </>
        )}
        {codec === "url" && (
          <SegmentedControl
            label={t("范围")}
            value={whole ? "whole" : "component"}
            onChange={(v) => setWhole(v === "whole")}
            options={[
              { value: "component", label: t("组件") },
              { value: "whole", label: t("整个 URL") },
            ]}
          />
        )}
        {codec === "url" && !encode && <Checkbox label={t("“+”表示空格（表单）")} checked={plusIsSpace} onChange={setPlusIsSpace} />}
        {codec === "html" && encode && <Checkbox label={t("非 ASCII 字符也转义")} checked={nonAscii} onChange={setNonAscii} />}
        {codec === "unicode" && encode && (
          <>
            <SegmentedControl
              label={t("转义形式")}
              value={style}
              onChange={setStyle}
              options={[
                { value: "u4", label: "\\uXXXX" },
                { value: "ubrace", label: "\\u{…}" },
                { value: "htmlhex", label: "&#x…;" },
              ]}
            />
            <Checkbox label={t("ASCII 字符也转义")} checked={all} onChange={setAll} />
          </>
        )}
      </Options>
      <TextBox
        label={inputLabel}
        value={input}
        onInput={setInput}
        rows={7}
        invalid={!!outcome.error && !outcome.errorInBytes}
        inputRef={box}
        placeholder={encode ? t("输入要编码的文本") : t("粘贴要解码的内容")}
        aside={<span class="dev-count">{t("{0} 个字符", [...input].length)}</span>}
      />
      {outcome.error && (
        <InputProblem message={outcome.error.message} onLocate={outcome.errorInBytes ? undefined : () => selectAt(box.current, outcome.error!.position)} />
      )}
      <div class="dev-swap">
        <Button size="sm" variant="ghost" icon={<ArrowUpDown size={14} />} onClick={swap} disabled={!!outcome.error || !outcome.output}>
          {t("结果作为输入，反向转换")}
        </Button>
      </div>
      <Output label={outputLabel} value={outcome.output} rows={7} aside={outcome.info && <span class="dev-count">{outcome.info}</span>} />
    </div>
  );
}

function bytesOut(bytes: Uint8Array, view: BytesView, charset: Charset, canShowHex: boolean): Outcome {
  const info = formatSize(bytes.length);
  if (view === "hex") return { output: hexEncode(bytes, { separator: " " }), error: null, info };
  try {
    return { output: decodeText(bytes, charset), error: null, info };
  } catch (e) {
    if (!(e instanceof InputError)) throw e;
    // The input decoded; its bytes are just not text in this set.
    const text = canShowHex
      ? t("解码得到的字节不是 {0} 文本：{1}。可改为显示十六进制字节。", CHARSET_LABELS[charset], e.message)
      : t("解码得到的字节不是 {0} 文本：{1}", CHARSET_LABELS[charset], e.message);
    const where = new InputError(text, e.position);
    return { output: "", error: where, errorInBytes: true, info };
  }
}
