#pragma once
// Page-script pieces shared by the self-test's steps.
#include <string>

namespace shell_gtk {

// Page script reaches native code only through the DOM events of the bridge contract;
// the checks use them directly (string ids, so they never meet the interface's own
// calls) and so depend on nothing the interface defines.
inline constexpr char kCallHelper[] = R"JS(
const call = (cmd, args) => new Promise((resolve, reject) => {
  const id = "self-test-" + Math.random().toString(36).slice(2);
  const on = (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (err) { return; }
    if (m.kind !== "reply" || m.id !== id) return;
    document.removeEventListener("kavo:message", on);
    if (m.ok) resolve(m.value); else reject(m.error);
  };
  document.addEventListener("kavo:message", on);
  document.dispatchEvent(new CustomEvent("kavo:call", { detail: JSON.stringify({ id, cmd, args: args || {} }) }));
});
)JS";

// An async function body that calls `cmd` with `args` (a JavaScript expression) and
// returns its value.
inline std::string invoke(const std::string& cmd, const std::string& args) {
  return std::string(kCallHelper) + "return await call('" + cmd + "', " + args + ");";
}

}  // namespace shell_gtk
