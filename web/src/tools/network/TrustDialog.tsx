// After the CA certificate was exported: how to make a browser trust it, in the fewest
// steps that work on Linux, and the proxy address the browser must use.
import { Button, Dialog } from "../../components";
import { t } from "../../i18n";

interface Props {
  /** The exported file; null while the dialog is closed. */
  path: string | null;
  /** "127.0.0.1:port" of the running capture, or null when none runs. */
  address: string | null;
  onClose: () => void;
}

export function TrustDialog({ path, address, onClose }: Props) {
  const proxy = address ?? t("127.0.0.1:端口（开始抓包后显示）");
  return (
    <Dialog
      open={path !== null}
      title={t("在浏览器中信任 CA 证书")}
      description={t("CA 证书已导出到：{0}", path ?? "")}
      onClose={onClose}
      footer={
        <Button variant="primary" onClick={onClose}>
          {t("知道了")}
        </Button>
      }
    >
      <ol class="net-steps">
        <li>
          <b>Chromium</b>
          {t("：打开 chrome://certificate-manager，在“由你安装的证书”下的“受信任的证书”中点“导入”，选择这个文件。")}
        </li>
        <li>
          <b>Firefox</b>
          {t("：设置 → 隐私与安全 → 证书 → 查看证书 → 证书颁发机构 → 导入，选择这个文件，勾选“信任由此证书颁发机构来标识网站”。")}
        </li>
        <li>{t("把浏览器的 HTTP 和 HTTPS 代理都设为 {0}，并在开始抓包前打开“解密 HTTPS”。", proxy)}</li>
      </ol>
      <p class="muted net-note">
        {t("命令行可以直接指定证书：")}
        <code class="net-code">{`curl --cacert "${path ?? ""}" -x http://${address ?? "127.0.0.1:PORT"} https://…`}</code>
      </p>
      <p class="muted net-note">{t("这个 CA 只存在本机；不再抓包时，请从浏览器的证书列表里删掉它。")}</p>
    </Dialog>
  );
}
