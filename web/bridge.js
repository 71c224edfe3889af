// The page side of the native bridge. Inside the desktop shell, calls leave as DOM
// events that the shell's isolated script forwards; replies, global events and channel
// messages come back the same way. Outside the shell (browser preview) `kavo.desktop`
// is false and every call rejects.
(() => {
  "use strict";
  document.dispatchEvent(new CustomEvent("kavo:hello"));
  const desktop = document.documentElement.getAttribute("data-kavo-shell") === "gtk";
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;

  document.addEventListener("kavo:message", (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (message.kind === "reply") {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value); else call.reject(message.error);
    } else if (message.kind === "event") {
      for (const fn of listeners.get(message.event) || []) fn(message.payload);
    } else if (message.kind === "channel") {
      const fn = channels.get(message.channel);
      if (fn) fn(message.message);
    }
  });

  function invoke(cmd, args) {
    if (!desktop) return Promise.reject("not running in the desktop shell");
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      const detail = JSON.stringify({ id, cmd, args: args || {} });
      document.dispatchEvent(new CustomEvent("kavo:call", { detail }));
    });
  }

  window.kavo = Object.freeze({
    desktop,
    invoke,
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
      return () => listeners.set(event, listeners.get(event).filter((f) => f !== fn));
    },
    // A per-call channel argument: pass the returned value as the command argument.
    channel(fn) {
      const id = "ch-" + nextId++ + "-" + Math.random().toString(36).slice(2);
      channels.set(id, fn);
      return { $channel: id };
    },
    setTitle(title) { return invoke("window.set_title", { title }); },
    closeWindow() { return invoke("window.close", {}); },
  });
})();
