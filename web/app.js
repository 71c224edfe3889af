// A minimal home window and tool window frame that prove the bridge.
(() => {
  "use strict";
  const root = document.documentElement;
  const view = document.getElementById("view");
  const meta = document.getElementById("meta");
  const notice = document.getElementById("notice");

  if (kavo.desktop) {
    root.classList.add("desktop");
    // The shell has no menu for the page, and a dropped file must not replace it.
    document.addEventListener("contextmenu", (e) => e.preventDefault());
    document.addEventListener("dragover", (e) => e.preventDefault());
    document.addEventListener("drop", (e) => e.preventDefault());
  }

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function applyTheme() {
    let theme = localStorage.getItem("kavo.theme") || "silver";
    if (theme === "dark") theme = "graphite";
    root.dataset.theme = theme;
    if (kavo.desktop) kavo.invoke("set_window_appearance", { theme }).catch(() => {});
  }

  async function start() {
    applyTheme();
    window.addEventListener("storage", (e) => { if (e.key === "kavo.theme") applyTheme(); });
    if (kavo.desktop) {
      try { root.dataset.glass = await kavo.invoke("window_glass_mode"); } catch (e) { /* ignored */ }
    }
    meta.textContent = kavo.desktop ? "glass: " + root.dataset.glass : "browser preview";

    let tools = [];
    try { tools = await (await fetch("/tool-manifest.json")).json(); } catch (e) { /* none */ }
    const wanted = new URLSearchParams(location.search).get("tool");
    const tool = tools.find((t) => t.id === wanted && t.available);
    if (tool) renderTool(tool); else renderHome(tools);
  }

  function renderTool(tool) {
    document.title = tool.name;
    if (kavo.desktop) kavo.setTitle(tool.name).catch(() => {});
    const frame = el("section", "tool");
    frame.append(el("h1", "", tool.name), el("p", "", tool.summary));
    const close = el("button", "", "关闭");
    close.title = "关闭" + tool.name + "窗口";
    close.setAttribute("aria-label", "关闭工具窗口");
    close.addEventListener("click", () => (kavo.desktop ? kavo.closeWindow() : (location.href = "/")));
    frame.append(close);
    view.replaceChildren(frame);
  }

  function renderHome(tools) {
    const list = el("section", "tools");
    list.append(el("h1", "", "工具中心"), el("p", "sub", "本地优先的开发者工作台"));
    const grid = el("div", "grid");
    for (const tool of tools.filter((t) => t.available)) {
      const tile = el("button", "tile");
      tile.style.setProperty("--accent", tool.accent);
      tile.append(el("span", "tile-name", tool.name), el("span", "tile-summary", tool.summary));
      tile.addEventListener("click", () => openTool(tool, tile));
      grid.append(tile);
    }
    list.append(grid);
    view.replaceChildren(list);
  }

  async function openTool(tool, tile) {
    if (!kavo.desktop) { location.href = "/?tool=" + encodeURIComponent(tool.id); return; }
    notice.hidden = true;
    tile.disabled = true;
    try {
      await kavo.invoke("open_tool_window", { toolId: tool.id });
    } catch (e) {
      notice.textContent = tool.name + "打开失败，请重新点击工具重试。";
      notice.hidden = false;
    } finally {
      tile.disabled = false;
    }
  }

  start();
})();
