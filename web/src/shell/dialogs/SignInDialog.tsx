// Sign-in: a phone number with a one-time code, or an e-mail address with a password.
import { useEffect, useRef, useState } from "preact/hooks";
import { Eye, EyeOff, Mail, Smartphone } from "lucide-preact";
import { isDesktop } from "../../bridge";
import { Button, Dialog, IconButton, Notice, Tabs } from "../../components";
import { t, useLanguage } from "../../i18n";
import { refreshAccount } from "../account";
import { reviewLogin, sendCode, verifyCode } from "./api";
import { Field } from "./Field";
import {
  codeErrorText,
  isValidCode,
  isValidEmail,
  isValidPhone,
  passwordErrorText,
  retryAfterFromError,
  waitAfterSend,
} from "./sign-in";
import "./dialogs.css";

export interface SignInDialogProps {
  open: boolean;
  onClose: () => void;
}

type Method = "phone" | "email";
type FieldName = "phone" | "code" | "email" | "password";

// When the next code may be requested. Kept outside the dialog so that closing and
// reopening it does not skip the server's wait.
let codeBlockedUntil = 0;

function secondsLeft(now: number): number {
  return Math.max(0, Math.ceil((codeBlockedUntil - now) / 1000));
}

export function SignInDialog({ open, onClose }: SignInDialogProps) {
  useLanguage();
  const [method, setMethod] = useState<Method>("phone");
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [sending, setSending] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [codeRequested, setCodeRequested] = useState(false);
  const [sentNote, setSentNote] = useState<{ sent: boolean } | null>(null);
  const [fieldError, setFieldError] = useState<{ field: FieldName; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const refs = {
    phone: useRef<HTMLInputElement>(null),
    code: useRef<HTMLInputElement>(null),
    email: useRef<HTMLInputElement>(null),
    password: useRef<HTMLInputElement>(null),
  };

  const wait = secondsLeft(now);

  // Tick once a second while a code request is blocked.
  useEffect(() => {
    if (!open || wait <= 0) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [open, wait > 0]);

  // A fresh form on every opening; the phone number and address are kept for convenience.
  useEffect(() => {
    if (!open) return;
    setCode("");
    setPassword("");
    setShowPassword(false);
    setSentNote(null);
    setFieldError(null);
    setError(null);
    setNow(Date.now());
  }, [open]);

  const invalid = (field: FieldName, text: string) => {
    setFieldError({ field, text });
    setError(null);
    refs[field].current?.focus();
  };

  const switchMethod = (next: Method) => {
    setMethod(next);
    setFieldError(null);
    setError(null);
  };

  const requestCode = async () => {
    if (sending || secondsLeft(Date.now()) > 0) return;
    if (!isValidPhone(phone)) return invalid("phone", t("请输入正确的手机号"));
    setFieldError(null);
    setError(null);
    setSentNote(null);
    if (!isDesktop()) {
      setError(t("请在桌面端登录"));
      return;
    }
    setSending(true);
    try {
      const answer = await sendCode(phone);
      codeBlockedUntil = Date.now() + waitAfterSend(answer.retry_after) * 1000;
      setCodeRequested(true);
      setSentNote({ sent: answer.sent });
      refs.code.current?.focus();
    } catch (e) {
      const retry = retryAfterFromError(e);
      if (retry !== null) codeBlockedUntil = Date.now() + retry * 1000;
      setError(codeErrorText(e));
    } finally {
      setNow(Date.now());
      setSending(false);
    }
  };

  const submit = async () => {
    if (submitting) return;
    let call: () => Promise<unknown>;
    let describe: (e: unknown) => string;
    if (method === "phone") {
      if (!isValidPhone(phone)) return invalid("phone", t("请输入正确的手机号"));
      if (!isValidCode(code)) return invalid("code", t("请输入 6 位数字验证码"));
      call = () => verifyCode(phone, code);
      describe = codeErrorText;
    } else {
      const address = email.trim();
      if (!address) return invalid("email", t("请输入邮箱"));
      if (!isValidEmail(address)) return invalid("email", t("请输入正确的邮箱地址"));
      if (!password) return invalid("password", t("请输入密码"));
      call = () => reviewLogin(address, password);
      describe = passwordErrorText;
    }
    setFieldError(null);
    setError(null);
    if (!isDesktop()) {
      setError(t("请在桌面端登录"));
      return;
    }
    setSubmitting(true);
    try {
      await call();
    } catch (e) {
      setSubmitting(false);
      setError(describe(e));
      return;
    }
    setSubmitting(false);
    onClose();
    void refreshAccount(true);
  };

  const errorFor = (field: FieldName) => (fieldError?.field === field ? fieldError.text : undefined);

  const codeButtonLabel = sending
    ? t("发送中…")
    : wait > 0
      ? t("{0} 秒后重发", wait)
      : codeRequested
        ? t("重新发送")
        : t("获取验证码");

  // Keyed, so the two panels never share input elements: patching a phone input into
  // an e-mail input would leave attributes such as maxlength behind.
  const phonePanel = (
    <div class="form-stack" key="phone">
      <Field label={t("手机号")} error={errorFor("phone")}>
        {(id, describedBy) => (
          <input
            id={id}
            ref={refs.phone}
            class="input"
            type="tel"
            inputMode="numeric"
            autoComplete="tel"
            maxLength={11}
            placeholder={t("请输入手机号")}
            value={phone}
            aria-invalid={errorFor("phone") ? true : undefined}
            aria-describedby={describedBy}
            disabled={submitting}
            onInput={(e) => setPhone(e.currentTarget.value.replace(/\s+/g, ""))}
            onKeyDown={(e) => {
              // Enter in the number field asks for a code while none has been requested.
              if (e.key === "Enter" && !code && !codeRequested) {
                e.preventDefault();
                void requestCode();
              }
            }}
          />
        )}
      </Field>
      <Field
        label={t("验证码")}
        error={errorFor("code")}
        hint={sentNote ? (sentNote.sent ? t("验证码已发送，请查收短信") : t("验证码未能发出，请稍后重试")) : undefined}
        hintTone={sentNote?.sent ? "success" : "warning"}
      >
        {(id, describedBy) => (
          <div class="input-row">
            <input
              id={id}
              ref={refs.code}
              class="input"
              type="text"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              placeholder={t("6 位数字")}
              value={code}
              aria-invalid={errorFor("code") ? true : undefined}
              aria-describedby={describedBy}
              disabled={submitting}
              onInput={(e) => setCode(e.currentTarget.value.replace(/\s+/g, ""))}
            />
            <Button class="code-button" loading={sending} disabled={wait > 0 || submitting} onClick={() => void requestCode()}>
              {codeButtonLabel}
            </Button>
          </div>
        )}
      </Field>
    </div>
  );

  const emailPanel = (
    <div class="form-stack" key="email">
      <Field label={t("邮箱")} error={errorFor("email")}>
        {(id, describedBy) => (
          <input
            id={id}
            ref={refs.email}
            class="input"
            type="email"
            autoComplete="username"
            placeholder="name@example.com"
            value={email}
            aria-invalid={errorFor("email") ? true : undefined}
            aria-describedby={describedBy}
            disabled={submitting}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
        )}
      </Field>
      <Field label={t("密码")} error={errorFor("password")}>
        {(id, describedBy) => (
          <div class="input-affix">
            <input
              id={id}
              ref={refs.password}
              class="input"
              {...(showPassword ? { type: "text" as const } : { type: "password" as const })}
              autoComplete="current-password"
              placeholder={t("请输入密码")}
              value={password}
              aria-invalid={errorFor("password") ? true : undefined}
              aria-describedby={describedBy}
              disabled={submitting}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
            <IconButton
              class="input-affix-button"
              size="sm"
              label={showPassword ? t("隐藏密码") : t("显示密码")}
              icon={showPassword ? <EyeOff size={15} /> : <Eye size={15} />}
              onClick={() => setShowPassword(!showPassword)}
            />
          </div>
        )}
      </Field>
    </div>
  );

  return (
    <Dialog
      open={open}
      title={t("登录")}
      description={t("登录后可跨设备同步软件配置")}
      onClose={onClose}
      onSubmit={() => void submit()}
      dismissible={!submitting}
      size="sm"
      class="sign-in-dialog"
      footer={
        <>
          <Button onClick={onClose} disabled={submitting}>
            {t("取消")}
          </Button>
          <Button type="submit" variant="primary" loading={submitting}>
            {submitting ? t("登录中…") : t("登录")}
          </Button>
        </>
      }
    >
      <Tabs<Method>
        label={t("登录方式")}
        value={method}
        onChange={switchMethod}
        items={[
          { key: "phone", label: t("手机验证码"), icon: <Smartphone size={14} /> },
          { key: "email", label: t("邮箱密码"), icon: <Mail size={14} /> },
        ]}
      >
        {method === "phone" ? phonePanel : emailPanel}
      </Tabs>
      {error && (
        <Notice tone="danger" class="dialog-error">
          {error}
        </Notice>
      )}
    </Dialog>
  );
}
