#pragma once
// Page script for the SSH tool's page in a real window, shared by the self-test and the
// window benchmark: each is the body of an async function run in the page's world.
#include <string>

#include "util/json.hpp"

namespace shell_gtk::terminal_page {

// A JavaScript string literal of `text` (the values here are test settings).
inline std::string quoted(const std::string& text) { return util::Json(text).dump(); }

inline constexpr char kFormHelpers[] = R"JS(
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((el) => el.textContent.trim() === text);
const field = (label) => {
  const l = [...document.querySelectorAll('label.field-label')].find((x) => x.textContent.trim() === label);
  return l ? document.getElementById(l.htmlFor) : null;
};
const set = (label, value) => {
  const input = field(label);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const shown = () => document.querySelector('.ssh-pane:not([hidden])');
)JS";

inline std::string fill_form(const std::string& host, const std::string& port, const std::string& user,
                      const std::string& password) {
  return std::string(kFormHelpers) +
         "if (!field('名称')) { const b = byText('[role=complementary] button, aside button', '新建连接');"
         " if (b) b.click(); return false; }"
         "set('名称', '窗口自检'); set('主机', " + quoted(host) + "); set('端口', " + quoted(port) +
         "); set('用户名', " + quoted(user) + "); set('密码', " + quoted(password) +
         ");"
         "const remember = document.querySelector('[role=switch][aria-label=\"在系统钥匙串中记住密码\"]');"
         "if (remember && remember.getAttribute('aria-checked') === 'true') remember.click();"
         "return true;";
}

inline constexpr char kConnect[] = R"JS(
const form = document.querySelector('form[aria-label="连接设置"]');
const button = [...form.querySelectorAll('button')].find((b) => b.textContent.trim() === '连接');
button.click();
return true;
)JS";

// Answers the host-key question for this time only, then reports the session's state.
inline constexpr char kAnswerAndWait[] = R"JS(
const dialog = [...document.querySelectorAll('[role=dialog]')].find((d) => d.textContent.includes('确认主机密钥'));
if (dialog) {
  const once = byText('[role=dialog] button', '仅本次信任');
  if (once) once.click();
  return 'asked';
}
const state = shown() && shown().querySelector('[data-testid=session-state]');
if (state && state.textContent.includes('已连接')) {
  shown().querySelector('.xterm-helper-textarea').focus();
  return 'connected';
}
return state ? state.textContent : null;
)JS";

// True once the shown terminal's rows hold `text`; until then what has the keyboard and
// the rows' last words, which say why a failed step failed.
inline std::string screen_has(const std::string& text) {
  return std::string(kFormHelpers) +
         "const rows = shown() && shown().querySelector('.xterm-rows');"
         "if (rows && rows.textContent.includes(" + quoted(text) + ")) return true;"
         "return [document.activeElement && document.activeElement.className, rows ? rows.textContent.trim().slice(-200) : null];";
}

// Splits each chunk's round trip at the page: from its output message to its
// acknowledgement (the page and the emulator), and from that acknowledgement to the next
// output message (the bridge, the core and the server).
inline constexpr char kWatchChunks[] = R"JS(
const w = { outputs: 0, acks: 0, page: 0, core: 0, lastOut: 0, lastAck: 0 };
window.__selfTestChunks = w;
document.addEventListener('kavo:message', (e) => {
  if (!e.detail.includes('"kind":"output"')) return;
  const now = performance.now();
  if (w.lastAck) w.core += now - w.lastAck;
  w.lastOut = now; w.outputs++;
}, true);
document.addEventListener('kavo:call', (e) => {
  if (!e.detail.includes('"ssh_ack_output"')) return;
  const now = performance.now();
  w.page += now - w.lastOut; w.lastAck = now; w.acks++;
}, true);
return true;
)JS";
inline constexpr char kChunkFigures[] =
    "const w = window.__selfTestChunks; return [w.outputs, w.acks, w.page / Math.max(1, w.acks),"
    " w.core / Math.max(1, w.outputs - 1)];";

}  // namespace shell_gtk::terminal_page
