import { describe, expect, it } from "vitest";
import { codeErrorText, passwordErrorText, retryAfterFromError, waitAfterSend } from "../src/shell/dialogs/sign-in";
import { UpdateController, type DownloadEvent, type UpdateBackend } from "../src/shell/dialogs/updates";
import { progressText, statusText } from "../src/shell/dialogs/update-texts";

describe("sign-in error texts", () => {
  it.each([
    ["429 retry_after=30", "发送太频繁，请稍后再试"],
    ["send_code failed: 502 Bad Gateway", "短信暂时未能发出，请稍后重试"],
    ["send_code failed: 503 Service Unavailable", "短信服务尚未就绪，请稍后重试"],
    ["verify failed: 401 Unauthorized", "验证码错误或已过期"],
    ["error sending request for url (https://127.0.0.1:1/accounts/verify)", "无法连接登录服务"],
    ["Failed to connect to 127.0.0.1", "无法连接登录服务"],
    ["error decoding response body", "请求失败，请检查网络后重试"],
    [
      "signing in needs the system keychain (Secret Service) to keep the token, and none is available: no bus",
      "系统钥匙串不可用，无法在这台电脑上登录",
    ],
    // The first matching rule wins: 429 before 401.
    ["429 after 401", "发送太频繁，请稍后再试"],
  ])("code: %s", (error, want) => {
    expect(codeErrorText(error)).toBe(want);
  });

  it.each([
    ["review login failed: 401 Unauthorized", "账号或密码错误"],
    ["review login failed: 429 Too Many Requests", "尝试次数过多，请 15 分钟后重试"],
    ["error sending request for url (x)", "登录失败，请检查网络后重试"],
    [
      "signing in needs the system keychain (Secret Service) to keep the token, and none is available: 401",
      "系统钥匙串不可用，无法在这台电脑上登录",
    ],
    ["the system keychain (Secret Service) did not store the sign-in token: 429", "系统钥匙串未能保存登录凭据，请重试"],
  ])("password: %s", (error, want) => {
    expect(passwordErrorText(error)).toBe(want);
  });

  it("reads the wait of a refused code request", () => {
    expect(retryAfterFromError("429 retry_after=42")).toBe(42);
    expect(retryAfterFromError("send_code failed: 500 Internal Server Error")).toBeNull();
    expect(waitAfterSend(0)).toBe(60);
    expect(waitAfterSend(90)).toBe(90);
  });
});

function backend(overrides: Partial<UpdateBackend>): UpdateBackend {
  const fail = () => Promise.reject("not expected");
  return {
    checkUpdate: fail,
    installUpdate: fail,
    restart: fail,
    checkStoreUpdates: fail,
    installStoreUpdates: fail,
    openStorePage: fail,
    ...overrides,
  };
}

describe("update controller", () => {
  it("walks check, download progress and install on the updater path", async () => {
    const events: DownloadEvent[] = [
      { event: "Started", data: { contentLength: 4 * 1024 * 1024 } },
      { event: "Progress", data: { chunkLength: 1024 * 1024 } },
      { event: "Progress", data: { chunkLength: 1024 * 1024 } },
    ];
    const seen: string[] = [];
    const c = new UpdateController(
      backend({
        checkUpdate: async () => ({ version: "0.4.6", notes: "fixes" }),
        installUpdate: async (onEvent) => {
          for (const e of events) onEvent(e);
          seen.push(progressText(c.store.get()));
          onEvent({ event: "Finished" });
          seen.push(progressText(c.store.get()));
        },
      }),
    );
    await c.check();
    expect(statusText(c.store.get())).toBe("发现新版本 0.4.6");
    await c.install();
    expect(seen).toEqual(["正在下载更新：50%（2.0 / 4.0 MB）", "下载完成，正在验证并安装更新…"]);
    expect(c.store.get().phase).toBe("installed");
  });

  it("shows the download without a known size", async () => {
    let text = "";
    const c = new UpdateController(
      backend({
        checkUpdate: async () => ({ version: "0.4.6" }),
        installUpdate: async (onEvent) => {
          onEvent({ event: "Started", data: { contentLength: null } });
          onEvent({ event: "Progress", data: { chunkLength: 1572864 } });
          text = progressText(c.store.get());
          throw "update install failed: not writable";
        },
      }),
    );
    await c.check();
    await c.install();
    expect(text).toBe("正在下载更新：已下载 1.5 MB");
    expect(statusText(c.store.get())).toBe("更新安装失败，请稍后重试。");
  });

  it("keeps a failed quiet check silent, but shows a failed asked-for check", async () => {
    const c = new UpdateController(backend({ checkUpdate: () => Promise.reject("update check failed: network") }));
    await c.quietCheck();
    expect(c.store.get().phase).toBe("idle");
    await c.quietCheck(); // once only
    await c.check();
    expect(statusText(c.store.get())).toBe("检查更新失败，请稍后重试。");
  });

  it("maps the store path's outcomes and error codes", async () => {
    const outcomes = ["cancelled", "completed", "nothing"];
    const c = new UpdateController(
      backend({
        checkStoreUpdates: async () => ({ count: 2 }),
        installStoreUpdates: async (onProgress) => {
          onProgress({ progress: 0.5 });
          onProgress({ installing: true });
          return outcomes.shift()!;
        },
      }),
    );
    c.setPackaged(true);
    const want = ["cancelled", "installed", "current"];
    for (const phase of want) {
      await c.check();
      expect(statusText(c.store.get())).toBe("2 个商店更新可用");
      await c.install();
      expect(c.store.get().phase).toBe("confirming");
      await c.confirmStoreInstall(true);
      expect(c.store.get().phase).toBe(phase);
    }
    const refused = new UpdateController(backend({ checkStoreUpdates: () => Promise.reject({ code: "busy", hresult: "0x8000000E" }) }));
    refused.setPackaged(true);
    await refused.check();
    expect(statusText(refused.store.get())).toBe("另一个更新操作正在进行，请稍后重试。 (0x8000000E)");
  });
});
