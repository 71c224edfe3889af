// JWTs: decode (header, payload, signature and the time claims), verify with a shared
// secret, a PEM public key or a JWK, and sign a new token. The token, the secrets and the
// private keys live in this window only.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ArrowDownToLine, PenLine } from "lucide-preact";
import { Button, ExplainedMessage, Notice, SegmentedControl } from "../../components";
import { language as currentLanguage, t, useLanguage } from "../../i18n";
import { usePersisted } from "./persist";
import { decodeJwt, exactText, HS_ALGS, JwtError, partName, SIGNING_ALGS, signJwt, timeClaims, verifyJwt, type DecodedJwt, type KeyInput, type SecretEncoding, type TimeClaim, type VerifyResult } from "./jwt";
import { isoIn, spanText } from "./time";
import { Options, Output, Select, TextBox } from "./ui";

type Mode = "decode" | "sign";
type KeyKind = KeyInput["kind"];

const DEFAULT_HEADER = '{\n  "alg": "HS256",\n  "typ": "JWT"\n}';
const defaultPayload = () => JSON.stringify({ sub: "1234567890", name: "Ada", iat: Math.floor(Date.now() / 1000), exp: Math.floor(Date.now() / 1000) + 3600 }, null, 2);

/** A JWK that holds nothing secret (no private members, not a symmetric key) may be remembered. */
function publicJwk(text: string): boolean {
  try {
    const v = JSON.parse(text) as { kty?: unknown; d?: unknown; k?: unknown; keys?: unknown[] };
    const keys = Array.isArray(v.keys) ? v.keys : [v];
    return keys.every((k) => {
      const key = k as Record<string, unknown>;
      return key.kty !== "oct" && key.d === undefined && key.k === undefined;
    });
  } catch {
    return false;
  }
}

export function JwtTool() {
  const language = useLanguage();
  const [mode, setMode] = usePersisted<Mode>("jwt", "mode", "decode", ["decode", "sign"]);
  const [token, setToken] = useState("");
  const [keyKind, setKeyKind] = usePersisted<KeyKind>("jwt", "keyKind", "secret", ["secret", "pem", "jwk"]);
  const [secret, setSecret] = useState("");
  const [secretEncoding, setSecretEncoding] = usePersisted<SecretEncoding>("jwt", "secretEncoding", "text", ["text", "base64"]);
  const [pem, setPem] = usePersisted("jwt", "publicPem", "");
  const [jwkText, setJwkText] = useState("");
  const [savedJwk, setSavedJwk] = usePersisted("jwt", "publicJwk", "");
  const jwk = jwkText || savedJwk;
  const setJwk = (v: string) => {
    setJwkText(v);
    setSavedJwk(publicJwk(v) ? v : "");
  };

  const [header, setHeader] = usePersisted("jwt", "signHeader", DEFAULT_HEADER);
  const [payload, setPayload] = usePersisted("jwt", "signPayload", defaultPayload());
  const [signSecret, setSignSecret] = useState("");
  const [privatePem, setPrivatePem] = useState("");
  const [signed, setSigned] = useState<{ token: string } | { error: JwtError | Error } | null>(null);
  const [signing, setSigning] = useState(false);
  const now = useTick(1000);

  const decoded = useMemo((): DecodedJwt | JwtError | null => {
    if (!token.trim()) return null;
    try {
      return decodeJwt(token);
    } catch (e) {
      if (e instanceof JwtError) return e;
      throw e;
    }
  }, [token, language]);

  // Shown as written: big integers, decimals and repeated keys stay.
  const headerJson = decoded && !(decoded instanceof JwtError) ? exactText(decoded.headerJson) : "";
  const payloadJson = decoded && !(decoded instanceof JwtError) ? (decoded.payloadJson ? exactText(decoded.payloadJson) : decoded.payloadText) : "";
  const duplicates = decoded && !(decoded instanceof JwtError) ? [...decoded.headerJson.duplicates, ...(decoded.payloadJson?.duplicates ?? [])] : [];

  const keyInput: KeyInput | null =
    keyKind === "secret" ? (secret ? { kind: "secret", text: secret, encoding: secretEncoding } : null) : keyKind === "pem" ? (pem.trim() ? { kind: "pem", text: pem } : null) : jwk.trim() ? { kind: "jwk", text: jwk } : null;

  // Verification follows the token and the key as they are typed; an older answer never
  // replaces a newer one.
  const [verdict, setVerdict] = useState<VerifyResult | null>(null);
  useEffect(() => {
    setVerdict(null);
    if (!decoded || decoded instanceof JwtError) return;
    if (decoded.unsigned) {
      setVerdict({ kind: "unsigned" });
      return;
    }
    if (!keyInput) return;
    let live = true;
    const timer = setTimeout(() => {
      verifyJwt(token, keyInput).then(
        (v) => live && setVerdict(v),
        (e: unknown) => live && setVerdict({ kind: "bad-key", detail: t("无法验证这个令牌"), raw: e instanceof Error ? e.message || e.name : String(e) }),
      );
    }, 150);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [decoded, keyKind, secret, secretEncoding, pem, jwk, language]);

  const headerAlg = (() => {
    try {
      const alg = (JSON.parse(header) as { alg?: unknown }).alg;
      return typeof alg === "string" ? alg : "";
    } catch {
      return "";
    }
  })();
  const signWithSecret = (HS_ALGS as readonly string[]).includes(headerAlg);
  const chooseAlg = (alg: string) => {
    try {
      const h = JSON.parse(header) as Record<string, unknown>;
      setHeader(JSON.stringify({ ...h, alg }, null, 2));
    } catch {
      setHeader(JSON.stringify({ alg, typ: "JWT" }, null, 2));
    }
  };
  const sign = async () => {
    setSigning(true);
    try {
      const key = signWithSecret ? { kind: "secret" as const, text: signSecret, encoding: secretEncoding } : { kind: "pem" as const, text: privatePem };
      setSigned({ token: await signJwt(header, payload, key) });
    } catch (e) {
      setSigned({ error: e as Error });
    } finally {
      setSigning(false);
    }
  };

  return (
    <div class="dev-tool">
      <Options label={t("选项")}>
        <SegmentedControl
          label={t("操作")}
          value={mode}
          onChange={setMode}
          options={[
            { value: "decode", label: t("解码与验证") },
            { value: "sign", label: t("签发") },
          ]}
        />
      </Options>
      {mode === "decode" ? (
        <>
          <TextBox
            label={t("令牌")}
            value={token}
            onInput={setToken}
            rows={4}
            placeholder={t("粘贴 JWT（可带“Bearer ”前缀）；令牌不会被保存")}
            invalid={decoded instanceof JwtError}
          />
          {decoded instanceof JwtError && (
            <Notice tone="danger">
              <ExplainedMessage summary={decoded.part === "token" ? decoded.message : t("{0}：{1}", partName(decoded.part), decoded.message)} raw={decoded.raw} />
            </Notice>
          )}
          {decoded && !(decoded instanceof JwtError) && (
            <>
              {decoded.unsigned && <Notice tone="warning">{t("未签名的令牌（alg: none）：任何人都能伪造，不能视为有效")}</Notice>}
              {duplicates.length > 0 && <Notice tone="warning">{t("重复的键“{0}”：不同的程序可能读出不同的值", duplicates[0]!)}</Notice>}
              <div class="dev-grid-2">
                <Output label={t("头部")} value={headerJson} rows={rowsFor(headerJson, payloadJson)} />
                <Output
                  label={t("载荷")}
                  value={payloadJson}
                  rows={rowsFor(headerJson, payloadJson)}
                  aside={decoded.payload === null && <span class="dev-count">{t("不是 JSON")}</span>}
                />
              </div>
              <Output
                label={t("签名")}
                value={decoded.signature}
                rows={2}
                aside={<span class="dev-count">{decoded.unsigned ? t("无签名") : t("{0} · {1} 字节", decoded.alg, decoded.signatureBytes)}</span>}
              />
              <Claims claims={timeClaims(decoded.payload, now)} />
              <section class="dev-section" aria-labelledby="dev-jwt-verify">
                <h3 id="dev-jwt-verify" class="dev-section-title">
                  {t("验证签名")}
                </h3>
                <Options label={t("密钥")}>
                  <SegmentedControl
                    label={t("密钥类型")}
                    value={keyKind}
                    onChange={setKeyKind}
                    options={[
                      { value: "secret", label: t("共享密钥") },
                      { value: "pem", label: t("PEM 公钥") },
                      { value: "jwk", label: "JWK" },
                    ]}
                  />
                  {keyKind === "secret" && <SecretEncodingChoice value={secretEncoding} onChange={setSecretEncoding} />}
                </Options>
                {keyKind === "secret" && (
                  <TextBox label={t("共享密钥（HS256/384/512，不会保存）")} value={secret} onInput={setSecret} single secret placeholder={t("输入密钥")} />
                )}
                {keyKind === "pem" && <TextBox label={t("PEM 公钥或证书")} value={pem} onInput={setPem} rows={6} placeholder="-----BEGIN PUBLIC KEY-----" />}
                {keyKind === "jwk" && <TextBox label={t("JWK 或 JWK 集合（含私密成员时不会保存）")} value={jwk} onInput={setJwk} rows={6} placeholder='{"kty":"EC","crv":"P-256","x":"…","y":"…"}' />}
                <Verdict verdict={verdict} waiting={!!keyInput && !verdict} />
              </section>
            </>
          )}
        </>
      ) : (
        <>
          <Options label={t("签名算法")}>
            <Select label={t("算法")} value={SIGNING_ALGS.includes(headerAlg) ? headerAlg : ""} onChange={chooseAlg} options={[...(SIGNING_ALGS.includes(headerAlg) ? [] : [{ value: "", label: "—" }]), ...SIGNING_ALGS.map((a) => ({ value: a, label: a }))]} />
            {signWithSecret && <SecretEncodingChoice value={secretEncoding} onChange={setSecretEncoding} />}
          </Options>
          <div class="dev-grid-2">
            <TextBox label={t("头部 JSON")} value={header} onInput={setHeader} rows={6} invalid={!!signed && "error" in signed && signed.error instanceof JwtError && signed.error.part === "header"} />
            <TextBox label={t("载荷 JSON")} value={payload} onInput={setPayload} rows={6} invalid={!!signed && "error" in signed && signed.error instanceof JwtError && signed.error.part === "payload"} />
          </div>
          {signWithSecret ? (
            <TextBox label={t("共享密钥（不会保存）")} value={signSecret} onInput={setSignSecret} single secret placeholder={t("输入密钥")} />
          ) : (
            <TextBox label={t("PEM 私钥（PKCS#8，不会保存）")} value={privatePem} onInput={setPrivatePem} rows={6} secret placeholder="-----BEGIN PRIVATE KEY-----" />
          )}
          <div class="dev-actions">
            <Button variant="primary" icon={<PenLine size={14} />} onClick={() => void sign()} loading={signing}>
              {t("签发令牌")}
            </Button>
          </div>
          {signed && "error" in signed && (
            <Notice tone="danger">
              <ExplainedMessage
                summary={signed.error instanceof JwtError && signed.error.part !== "token" ? t("{0}：{1}", partName(signed.error.part), signed.error.message) : signed.error.message}
                raw={signed.error instanceof JwtError ? signed.error.raw : null}
              />
            </Notice>
          )}
          {signed && "token" in signed && (
            <>
              <Output label={t("签发的令牌")} value={signed.token} rows={4} />
              <div class="dev-actions">
                <Button
                  icon={<ArrowDownToLine size={14} />}
                  onClick={() => {
                    setToken(signed.token);
                    setMode("decode");
                  }}
                >
                  {t("在解码中打开")}
                </Button>
              </div>
            </>
          )}
        </>
      )}
    </div>
  );
}

/** Both boxes as tall as the longer text needs, within reason. */
function rowsFor(...texts: string[]): number {
  return Math.min(16, Math.max(4, ...texts.map((x) => x.split("\n").length + 1)));
}

function SecretEncodingChoice({ value, onChange }: { value: SecretEncoding; onChange: (v: SecretEncoding) => void }) {
  return (
    <SegmentedControl
      label={t("密钥格式")}
      value={value}
      onChange={onChange}
      options={[
        { value: "text", label: t("文本") },
        { value: "base64", label: "Base64" },
      ]}
    />
  );
}

function useTick(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(id);
  }, [ms]);
  return now;
}

function Claims({ claims }: { claims: TimeClaim[] }) {
  if (!claims.length) return null;
  const locale = currentLanguage();
  const local = new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "medium" });
  const names: Record<TimeClaim["name"], string> = { iat: t("签发时间"), nbf: t("生效时间"), exp: t("过期时间") };
  const state = (c: TimeClaim): { text: string; tone: string } => {
    const span = spanText(c.delta);
    if (c.state === "expired") return { text: t("已过期 {0}", span), tone: "danger" };
    if (c.state === "valid") return { text: t("有效，还剩 {0}", span), tone: "success" };
    if (c.state === "not-yet") return { text: t("尚未生效，{0}后生效", span), tone: "warning" };
    if (c.state === "issued-in-future") return { text: t("签发时间在未来 {0}", span), tone: "warning" };
    return { text: c.delta <= 0 ? t("{0}前", span) : t("{0}后", span), tone: "muted" };
  };
  return (
    <div class="dev-claims" role="group" aria-label={t("时间声明")}>
      {claims.map((c) => {
        const s = state(c);
        const ms = c.seconds * 1000;
        return (
          <div class="dev-claim">
            <span class="dev-row-label">
              {names[c.name]} <code>{c.name}</code>
            </span>
            <span class="dev-claim-times">
              <span class="selectable">{local.format(ms)}</span>
              <span class="mono muted selectable">{isoIn(BigInt(Math.round(ms)) * 1_000_000n, "UTC", "s")}</span>
            </span>
            <span class={`dev-badge dev-badge-${s.tone}`}>{s.text}</span>
          </div>
        );
      })}
    </div>
  );
}

function Verdict({ verdict, waiting }: { verdict: VerifyResult | null; waiting: boolean }) {
  if (!verdict) return waiting ? <p class="dev-meta">{t("正在验证…")}</p> : <p class="dev-meta">{t("输入密钥后自动验证")}</p>;
  switch (verdict.kind) {
    case "valid":
      return <Notice tone="success">{t("签名有效（{0}）", verdict.alg)}</Notice>;
    case "invalid-signature":
      return <Notice tone="danger">{t("签名无效：令牌不是用这个密钥签发的，或已被改动（{0}）", verdict.alg)}</Notice>;
    case "unsigned":
      return <Notice tone="warning">{t("未签名（alg: none），不能视为有效")}</Notice>;
    case "wrong-alg":
      return <Notice tone="danger">{t("算法与密钥不符：{0}", verdict.detail)}</Notice>;
    case "bad-key":
      return (
        <Notice tone="danger">
          <ExplainedMessage summary={t("密钥格式有误：{0}", verdict.detail)} raw={verdict.raw} />
        </Notice>
      );
    case "unsupported-alg":
      return <Notice tone="warning">{t("不支持的算法“{0}”", verdict.alg)}</Notice>;
    case "malformed":
      return (
        <Notice tone="danger">
          <ExplainedMessage summary={t("{0}：{1}", partName(verdict.part), verdict.detail)} raw={verdict.raw} />
        </Notice>
      );
  }
}
