// The self-test's terminal in a real window, when the test sshd is running (its address
// and account come from the KAVO_TEST_SSH_* variables the test script exports): a new
// connection made through the SSH page's form, the host-key question answered, a
// command typed with real key events and its output read from the drawn terminal, and
// a 400 kB `cat` timed until its last line is drawn, the whole path of the desktop
// window from the server to the screen.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "shell_gtk/self_test.hpp"
#include "shell_gtk/self_test_scripts.hpp"

namespace shell_gtk {
namespace {

constexpr char kLabel[] = "tool-ssh";
constexpr long kBulkBytes = 400'000;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A JavaScript string literal of `text` (the values here are test settings).
std::string quoted(const std::string& text) { return util::Json(text).dump(); }

constexpr char kFormHelpers[] = R"JS(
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

std::string fill_form(const std::string& host, const std::string& port, const std::string& user,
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

constexpr char kConnect[] = R"JS(
const form = document.querySelector('form[aria-label="连接设置"]');
const button = [...form.querySelectorAll('button')].find((b) => b.textContent.trim() === '连接');
button.click();
return true;
)JS";

// Answers the host-key question for this time only, then reports the session's state.
constexpr char kAnswerAndWait[] = R"JS(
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
std::string screen_has(const std::string& text) {
  return std::string(kFormHelpers) +
         "const rows = shown() && shown().querySelector('.xterm-rows');"
         "if (rows && rows.textContent.includes(" + quoted(text) + ")) return true;"
         "return [document.activeElement && document.activeElement.className, rows ? rows.textContent.trim().slice(-200) : null];";
}

// Splits each chunk's round trip at the page: from its output message to its
// acknowledgement (the page and the emulator), and from that acknowledgement to the next
// output message (the bridge, the core and the server).
constexpr char kWatchChunks[] = R"JS(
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
constexpr char kChunkFigures[] =
    "const w = window.__selfTestChunks; return [w.outputs, w.acks, w.page / Math.max(1, w.acks),"
    " w.core / Math.max(1, w.outputs - 1)];";

// Sends one key press and release to the view, as GDK delivers them from the keyboard.
void send_key(GtkWidget* view, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    if (count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
      if (keys[0].level == 1) event->key.state = GDK_SHIFT_MASK;
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(view, event);
    gdk_event_free(event);
  }
  g_free(keys);
}

}  // namespace

void SelfTest::type_keys(const std::string& label, const std::string& text) {
  GtkWidget* view = GTK_WIDGET(shell_.web_view(label));
  if (!view) return;
  gtk_widget_grab_focus(view);
  for (unsigned char c : text) send_key(view, gdk_unicode_to_keyval(c));
  send_key(view, GDK_KEY_Return);
}

void SelfTest::add_terminal_steps() {
  const std::string host = env_or_empty("KAVO_TEST_SSH_HOST"), port = env_or_empty("KAVO_TEST_SSH_PORT"),
                    user = env_or_empty("KAVO_TEST_SSH_USER"), password = env_or_empty("KAVO_TEST_SSH_PASSWORD");
  if (host.empty() || port.empty() || user.empty() || password.empty()) {
    std::cerr << "self-test: no test sshd in the environment; the terminal steps are skipped\n";
    return;
  }
  const std::string form = fill_form(host, port, user, password);
  steps_.push_back({"a connection made in the SSH page's form connects after the host-key question",
                    [form](SelfTest& t) {
                      if (t.stage_ == 0) {
                        if (t.expect_js(kLabel, form, "true") == Poll::kDone) ++t.stage_;
                        return Poll::kPending;
                      }
                      if (t.stage_ == 1) {
                        if (t.expect_js(kLabel, kConnect, "true") == Poll::kDone) ++t.stage_;
                        return Poll::kPending;
                      }
                      return t.expect_js(kLabel, std::string(kFormHelpers) + kAnswerAndWait, "\"connected\"");
                    }});
  steps_.push_back({"a command typed with key events runs, and its output is drawn", [](SelfTest& t) {
                      if (t.stage_ == 0) {
                        t.type_keys(kLabel, "echo kavo-$((6*7))");
                        ++t.stage_;
                      }
                      return t.expect_js(kLabel, screen_has("kavo-42"), "true");
                    }});
  steps_.push_back({"a 400 kB cat is drawn to its last line in the window", [](SelfTest& t) {
                      static const std::string file = "~/kavo-window-bulk-$$.txt";
                      if (t.stage_ == 0) {
                        t.type_keys(kLabel, "f=" + file + "; head -c " + std::to_string(kBulkBytes) +
                                                " /dev/zero | tr '\\0' k | fold -w 99 > $f; echo MADE-$((1+1))");
                        ++t.stage_;
                        return Poll::kPending;
                      }
                      if (t.stage_ == 1) {
                        if (t.expect_js(kLabel, screen_has("MADE-2"), "true") != Poll::kDone) return Poll::kPending;
                        t.js(kLabel, kWatchChunks);
                        t.type_keys(kLabel, "clear; cat $f; rm -f $f; echo CAT-$((1+1))-DONE");
                        t.bulk_started_us_ = g_get_monotonic_time();
                        ++t.stage_;
                        return Poll::kPending;
                      }
                      if (t.stage_ == 2) {
                        if (t.expect_js(kLabel, screen_has("CAT-2-DONE"), "true") != Poll::kDone) return Poll::kPending;
                        t.bulk_seconds_ = double(g_get_monotonic_time() - t.bulk_started_us_) / 1e6;
                        ++t.stage_;
                      }
                      if (!t.pending_) t.pending_ = t.js(kLabel, kChunkFigures);
                      auto it = t.results_.find(*t.pending_);
                      if (it == t.results_.end()) return Poll::kPending;
                      const std::string chunks = it->second;
                      t.results_.erase(it);
                      t.pending_.reset();
                      const double seconds = t.bulk_seconds_;
                      const double bytes = double(kBulkBytes + (kBulkBytes - 1) / 99);
                      char line[160];
                      std::snprintf(line, sizeof line, "%.1f MiB in %.2f s = %.2f MiB/s", bytes / 1048576, seconds,
                                    bytes / 1048576 / seconds);
                      t.last_result_ = std::string(line) + "; chunks [outputs, acks, ms in the page, ms to the next] " +
                                       chunks;
                      std::cerr << "self-test: terminal whole path in the window: " << t.last_result_ << "\n";
                      return Poll::kDone;
                    },
                    300'000});
}

}  // namespace shell_gtk
