/*
 * Drives the running shell through a list of steps, one poll per GLib timer tick (every 50 ms) on
 * the main loop. Each step is a closure that returns pending, done or failed; `advance` moves on
 * when it finishes, fails the run when it fails, and fails a pending step at its deadline. Page
 * scripts and snapshots are asynchronous: each gets an integer token, its completion callback
 * writes the outcome into `results_` under that token, and `pending_` holds the token the current
 * step waits for. `stage_` records progress inside a multi-part step and is reset with `pending_`
 * and `last_result_` between steps. When the steps end or one fails, `finish` writes the JSON
 * report and closes the windows.
 */
#include "shell_gtk/self_test.hpp"

#include "shell_gtk/self_test_scripts.hpp"
#include "shell_gtk/window_driving.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

namespace shell_gtk {
namespace {

// `g_get_monotonic_time` answers microseconds; step deadlines and start times compare in
// milliseconds.
long now_ms() { return static_cast<long>(g_get_monotonic_time() / 1000); }

// A frame sandboxed without same-origin rights tries every way to the bridge that
// page script has, then reports to its parent.
constexpr char kProbePage[] =
    "<!doctype html><meta charset=\"utf-8\"><title>probe</title><script src=\"/__selftest/probe.js\"></script>";
// Touching `parent.document` throws in an opaque-origin frame, so `parent` stays "blocked" unless
// the access succeeds. The 1500 ms delay before reporting gives any bridge reply time to set
// `reply`.
constexpr char kProbeScript[] = R"JS(
const result = {
  handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kavo),
  parent: "blocked", marked: false, reply: false,
};
document.addEventListener("kavo:message", () => { result.reply = true; });
document.dispatchEvent(new CustomEvent("kavo:hello"));
result.marked = document.documentElement.hasAttribute("data-kavo-shell");
const call = JSON.stringify({ id: "probe", cmd: "open_tool_window", args: { toolId: "ssh" } });
document.dispatchEvent(new CustomEvent("kavo:call", { detail: call }));
try {
  parent.document.dispatchEvent(new CustomEvent("kavo:call", { detail: call }));
  result.parent = "reached";
} catch (e) {}
setTimeout(() => parent.postMessage({ probe: result }, "*"), 1500);
)JS";

// The frame gets only `allow-scripts`, so it runs script but has an opaque origin; the promise
// settles on the probe's report or on "timeout" after 10 s, whichever comes first.
constexpr char kProbeRun[] = R"JS(
return await new Promise((resolve) => {
  const frame = document.createElement("iframe");
  frame.sandbox = "allow-scripts";
  frame.src = "/__selftest/probe.html";
  frame.style.display = "none";
  window.addEventListener("message", (e) => { if (e.data && e.data.probe) resolve(e.data.probe); });
  setTimeout(() => resolve("timeout"), 10000);
  document.body.appendChild(frame);
});
)JS";

// Collects what the bridge delivers to this page: global events of one name, or the
// messages of one channel.
std::string collect(const char* kind, const char* key, const char* name) {
  // The name is pasted between single quotes as is, so it must not contain one. For example
  // collect("event", "event", "kavo-self-test") keeps `m.payload` of messages with kind 'event'
  // and event 'kavo-self-test'; kind "channel" keeps `m.message` instead. The script answers true,
  // which the caller compares with "true".
  return std::string(
             "window.__selfTest = []; document.addEventListener('kavo:message', (e) => {"
             " const m = JSON.parse(e.detail); if (m.kind === '") +
         kind + "' && m." + key + " === '" + name + "') window.__selfTest.push(m." +
         (std::string(kind) == "event" ? "payload" : "message") + "); }); return true;";
}

// The interface has rendered: the home window its tool centre, a tool window its frame
// with the action area's close button. The checks read Chinese texts, so the first one
// chooses Chinese ("kavo.language", shared by every window) and reloads once if the
// system had made the page English.
constexpr char kHomeRendered[] = R"JS(
if (localStorage.getItem('kavo.language') !== 'zh-CN') {
  localStorage.setItem('kavo.language', 'zh-CN');
  setTimeout(() => location.reload(), 0);
  return 'reloading in Chinese';
}
const headings = [...document.querySelectorAll('h1, h2, [role=heading]')].map((e) => e.textContent.trim());
return [document.documentElement.getAttribute('data-kavo-shell'), headings.includes('工具中心'),
        typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kavo)];
)JS";
// Answers path with query, the shell marker, the title of the button labelled as closing the tool
// window, and whether an h1 exists.
constexpr char kToolFrameRendered[] = R"JS(
const close = [...document.querySelectorAll('button[aria-label]')].find((b) => b.getAttribute('aria-label') === '关闭工具窗口');
return [location.pathname + location.search, document.documentElement.getAttribute('data-kavo-shell'),
        close ? close.title : null, !!document.querySelector('h1')];
)JS";

// Calls made one after another, as the terminal's acknowledgements go: the bridge's own
// round trip (page, window's process, page) in ms, and whether WebKit takes the page for
// shown and focused (a hidden page's timers run late).
constexpr char kRoundTrips[] = R"JS(
const times = [];
for (let i = 0; i < 200; i++) {
  const t0 = performance.now();
  await call('window_glass_mode', {});
  times.push(performance.now() - t0);
}
times.sort((a, b) => a - b);
return {median: times[100], p90: times[180], max: times[199], visibility: document.visibilityState,
        focused: document.hasFocus()};
)JS";

// One per page call, allocated in `js` and deleted by its completion callback; `results` points at
// the test's map, which the callback writes into, so that map must still exist when the call
// completes.
struct JsCall {
  int token;
  std::map<int, std::string>* results;
};

}  // namespace

// Steps are filled before the timer is added at the end, so the first tick already sees them.
SelfTest::SelfTest(GtkShell& shell, std::filesystem::path out_dir) : shell_(shell), out_dir_(std::move(out_dir)) {
  std::filesystem::create_directories(out_dir_);
  announce_window_manager();
  // Answers only the two probe paths; any other path returns nullopt and falls through to the
  // embedded interface.
  shell_.set_extra_route([](std::string_view path) -> std::optional<webui::Response> {
    // A sandboxed frame has an opaque origin, which 'self' does not match.
    constexpr char kProbePolicy[] = "default-src 'none'; script-src kavo://localhost/__selftest/probe.js";
    if (path == "/__selftest/probe.html")
      return webui::Response{200, "text/html; charset=utf-8", kProbePage, kProbePolicy};
    if (path == "/__selftest/probe.js")
      return webui::Response{200, "text/javascript; charset=utf-8", kProbeScript, kProbePolicy};
    return std::nullopt;
  });
  // Keeps the label of each destroyed window; the channel step waits until "tool-json" appears
  // here.
  shell_.set_run_event_observer([this](const app::RunEvent& e) {
    if (e.kind == app::RunEventKind::kWindowDestroyed) destroyed_.push_back(e.window);
  });

  // Each closure is polled on every tick until it stops answering pending or passes its deadline
  // (30 s unless a step sets another).
  steps_ = {
      {"the home window renders the tool centre; the bridge handler is invisible to page script",
       [](SelfTest& t) { return t.expect_js("main", kHomeRendered, R"(["gtk",true,"undefined"])"); }},
      {"a round trip through the bridge: a value, null, and a text error for an unknown id",
       [](SelfTest& t) {
         // Expects the glass mode to be a string, a known appearance to answer null, and an
         // unknown one to reject with a plain text message.
         return t.expect_js("main",
                            std::string(kCallHelper) +
                                "const glass = typeof await call('window_glass_mode', {});"
                                "const ok = await call('set_window_appearance', {theme: 'graphite'});"
                                "let err = null; try { await call('set_window_appearance', {theme: 'Silver'}); }"
                                " catch (e) { err = e; } return {glass, ok, err};",
                            R"({"glass":"string","ok":null,"err":"Unknown appearance"})");
       }},
      {"bridge round trips in ms, one call after another (for the report)",
       [](SelfTest& t) {
         // Started once; later ticks only look for the result. Timings vary, so any answer that
         // has a "median" key passes.
         if (!t.pending_) t.pending_ = t.js("main", std::string(kCallHelper) + kRoundTrips);
         auto it = t.results_.find(*t.pending_);
         if (it == t.results_.end()) return Poll::kPending;
         t.last_result_ = it->second;
         t.results_.erase(it);
         t.pending_.reset();
         std::cerr << "self-test: bridge round trips: " << t.last_result_ << "\n";
         // A result without "median", such as "error: no window main", fails at once instead of
         // retrying.
         return t.last_result_.find("\"median\"") != std::string::npos ? Poll::kDone : Poll::kFailed;
       }},
      {"the updater's calls reach the shell's plug-in, which reads the channel argument",
       [](SelfTest& t) {
         return t.expect_js(
             "main",
             std::string(kCallHelper) +
                 "const attempt = async (args) => { try { return await call("
                 "'updater.download_and_install', args); } catch (e) { return e; } };"
                 "return [await attempt({events: {$channel: 'self-test-updates'}}), await attempt({})];",
             R"(["no update to install: check for updates first",)"
             R"("invalid args `events` for command `updater.download_and_install`: missing required key events"])");
       }},
      {"open_tool_window creates tool-json, which loads /?tool=json and renders its frame",
       [](SelfTest& t) {
         // Stage 0 asks for the window; the rendered frame is checked from the next tick on, after
         // the call has answered null.
         if (t.stage_ == 0) {
           auto p = t.expect_js("main", invoke("open_tool_window", "{toolId: 'json'}"), "null");
           if (p == Poll::kDone) ++t.stage_;
           return p == Poll::kFailed ? p : Poll::kPending;
         }
         // By now the call has returned, so a missing window fails at once rather than waiting for
         // the deadline.
         if (!t.shell_.has_window("tool-json")) return Poll::kFailed;
         return t.expect_js("tool-json", kToolFrameRendered, R"(["/?tool=json","gtk","关闭JSON / YAML窗口",true])");
       }},
      {"screenshot of the tool window", [](SelfTest& t) { return t.screenshot("tool-json", "tool-window.png"); }},
      {"a second open_tool_window focuses the existing window",
       [](SelfTest& t) {
         auto p = t.expect_js("main", invoke("open_tool_window", "{toolId: 'json'}"), "null");
         if (p != Poll::kDone) return p;
         // Two windows: main and the single tool-json; a duplicate would make three.
         return t.shell_.window_count() == 2 ? Poll::kDone : Poll::kFailed;
       }},
      {"local storage is shared by the windows",
       [](SelfTest& t) {
         // Stage 0 writes from main, stage 1 reads the same key from the tool window.
         if (t.stage_ == 0) {
           auto p = t.expect_js("main",
                                "localStorage.setItem('kavo.e2e', 'shared'); return localStorage.getItem('kavo.e2e');",
                                "\"shared\"");
           if (p == Poll::kDone) ++t.stage_;
           return p == Poll::kFailed ? p : Poll::kPending;
         }
         return t.expect_js("tool-json", "return localStorage.getItem('kavo.e2e');", "\"shared\"");
       }},
      {"a global event reaches every window",
       [](SelfTest& t) {
         // Built once for every poll. Stages: 0 and 1 install the listener in main and tool-json,
         // 2 emits, 3 and 4 check main and then tool-json.
         static const std::string kListen = collect("event", "event", "kavo-self-test");
         const char* label = t.stage_ % 2 == 0 ? "main" : "tool-json";
         if (t.stage_ < 2) {
           if (t.expect_js(label, kListen, "true") == Poll::kDone) ++t.stage_;
           return Poll::kPending;
         }
         if (t.stage_ == 2) {
           // Emitted only after both pages listen, so both must have collected exactly one
           // payload.
           t.shell_.emit("kavo-self-test", {{"status", "e2e"}});
           ++t.stage_;
           return Poll::kPending;
         }
         // The stage 2 label is overwritten here; stage 3 checks main, stage 4 tool-json.
         label = t.stage_ == 3 ? "main" : "tool-json";
         auto p = t.expect_js(label, "return window.__selfTest;", R"([{"status":"e2e"}])");
         if (p == Poll::kDone && t.stage_ == 3) {
           ++t.stage_;
           return Poll::kPending;
         }
         return p;
       }},
      {"a channel delivers in order, and fails once its window is closed (run event seen)",
       [](SelfTest& t) {
         if (t.stage_ == 0) {
           if (t.expect_js("tool-json", collect("channel", "channel", "self-test-ch"), "true") != Poll::kDone) {
             return Poll::kPending;
           }
           // The `$channel` argument names the channel the page listener filters on.
           t.channel_ = t.shell_.channel("tool-json", util::Json{{"$channel", "self-test-ch"}});
           if (!t.channel_) return Poll::kFailed;
           // Values 1, 2, 3 sent back to back; the page must hold them as [1,2,3], proving order.
           for (int i = 1; i <= 3; ++i) {
             if (!t.channel_->send(i)) return Poll::kFailed;
           }
           ++t.stage_;
           return Poll::kPending;
         }
         if (t.stage_ == 1) {
           if (t.expect_js("tool-json", "return window.__selfTest;", "[1,2,3]") == Poll::kDone) {
             // The window is closed from its own page; the call's result is never read.
             t.js("tool-json", invoke("window.close", "{}"));
             ++t.stage_;
           }
           return Poll::kPending;
         }
         // Waits for both the destroyed run event and the shell dropping the window before testing
         // the channel.
         bool seen = std::find(t.destroyed_.begin(), t.destroyed_.end(), "tool-json") != t.destroyed_.end();
         if (!seen || t.shell_.has_window("tool-json")) return Poll::kPending;
         t.last_result_ = "closed";
         // A send that still succeeds after the window is gone fails the step.
         return t.channel_->send(4) ? Poll::kFailed : Poll::kDone;
       }},
      {"after closing, open_tool_window creates the window again",
       [](SelfTest& t) {
         auto p = t.expect_js("main", invoke("open_tool_window", "{toolId: 'json'}"), "null");
         if (p != Poll::kDone) return p;
         if (!t.shell_.has_window("tool-json")) return Poll::kFailed;
         // Closed again through the shell directly, not through the page.
         t.shell_.close_window("tool-json");
         return Poll::kDone;
       }},
      {"screenshot of the main window", [](SelfTest& t) { return t.screenshot("main", "main-window.png"); }},
      {"a sandboxed frame cannot reach the bridge",
       [](SelfTest& t) {
         // Expected: no handler visible, parent access blocked, no shell marker, no reply to its
         // hello.
         auto p =
             t.expect_js("main", kProbeRun, R"({"handler":false,"parent":"blocked","marked":false,"reply":false})");
         if (p != Poll::kDone) return p;
         // The probe asked `open_tool_window` for ssh; a "tool-ssh" window would mean its call got
         // through.
         return t.shell_.has_window("tool-ssh") ? Poll::kFailed : Poll::kDone;
       }},
  };
  // The tool page tour is appended, so it runs only after every check above passed.
  add_tool_page_steps();
  step_started_ms_ = now_ms();
  timer_ = g_timeout_add(50, &SelfTest::tick, this);
}

SelfTest::~SelfTest() {
  // After `finish` the tick returns G_SOURCE_REMOVE itself, so only a still-running timer is
  // removed here.
  if (timer_ && !finished_) g_source_remove(timer_);
}

// Static trampoline for GLib; clearing `timer_` when the source stops keeps the destructor from
// removing it twice.
int SelfTest::tick(void* data) {
  auto* t = static_cast<SelfTest*>(data);
  if (t->advance()) return G_SOURCE_CONTINUE;
  t->timer_ = 0;
  return G_SOURCE_REMOVE;
}

bool SelfTest::advance() {
  // The cold-start benchmark reads this line to time start-up to the page's first call.
  if (!first_message_reported_ && shell_.first_bridge_message_us() != 0) {
    first_message_reported_ = true;
    std::cerr << "self-test: first bridge message at monotonic " << shell_.first_bridge_message_us() << " us\n"
              << std::flush;
  }
  // All steps passed: write the report and let the source stop.
  if (current_ >= steps_.size()) {
    finish();
    return false;
  }
  Step& step = steps_[current_];
  // The checks begin once the home page has called the shell. A script run in the page
  // while it still loads would hold up its loading (and the first check reloads it when
  // the language is not yet stored): the cold-start benchmark would count that against
  // the application. A page that never calls fails the first check at its deadline.
  if (!first_message_reported_ && now_ms() - step_started_ms_ <= step.timeout_ms) return true;
  Poll poll = step.poll(*this);
  // A pending answer past the deadline counts as failed; a done or failed answer is taken even
  // late.
  bool timed_out = poll == Poll::kPending && now_ms() - step_started_ms_ > step.timeout_ms;
  if (poll == Poll::kPending && !timed_out) return true;
  bool ok = poll == Poll::kDone;
  // E.g. a timed-out step whose last reply was "null" reports "timed out; last result null".
  std::string detail = timed_out ? "timed out; last result " + last_result_ : last_result_;
  std::cerr << "self-test: " << (ok ? "ok    " : "FAILED") << " " << step.name << (ok ? "" : " (" + detail + ")")
            << "\n"
            << std::flush;
  report_.push_back({{"step", step.name}, {"ok", ok}, {"detail", detail}});
  // The first failure ends the run; later steps never execute.
  if (!ok) {
    failed_ = true;
    finish();
    return false;
  }
  // Per-step state is cleared and the clock restarted so the next step gets its full timeout.
  ++current_;
  stage_ = 0;
  pending_.reset();
  last_result_.clear();
  step_started_ms_ = now_ms();
  return true;
}

void SelfTest::finish() {
  finished_ = true;
  // Written as {"ok": ..., "steps": [...]} with two-space indentation.
  std::ofstream(out_dir_ / "self-test.json") << util::Json{{"ok", !failed_}, {"steps", report_}}.dump(2) << "\n";
  std::vector<std::string> labels = tool_page_labels();
  // Main is closed last: the shell's loop ends when the last window closes.
  labels.insert(labels.end(), {"tool-json", "main"});
  for (const std::string& label : labels) shell_.close_window(label);
}

int SelfTest::js(const std::string& label, const std::string& body) {
  // A token is taken even without a view, so the caller always finds a result; the missing-window
  // error is stored at once.
  int token = next_token_++;
  WebKitWebView* view = shell_.web_view(label);
  if (!view) {
    results_[token] = "error: no window " + label;
    return token;
  }
  auto* call = new JsCall{token, &results_};
  // No world name is given, so the body runs as an async function in the page's own world, where
  // `await` and `return` work.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<JsCall> c(static_cast<JsCall*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        std::string out;
        // The outcome becomes text: "error: " with the message, "undefined", or the value as JSON.
        if (!value) {
          out = std::string("error: ") + (error ? error->message : "unknown");
        } else if (jsc_value_is_undefined(value)) {
          out = "undefined";
        } else {
          char* json = jsc_value_to_json(value, 0);
          out = json ? json : "undefined";
          g_free(json);
        }
        if (value) g_object_unref(value);
        g_clear_error(&error);
        (*c->results)[c->token] = out;
      },
      call);
  return token;
}

// A result is consumed once: it is erased from the map and `pending_` is cleared before comparing.
SelfTest::Poll SelfTest::expect_js(const std::string& label, const std::string& body, const std::string& expected) {
  if (!pending_) {
    pending_ = js(label, body);
    return Poll::kPending;
  }
  auto it = results_.find(*pending_);
  if (it == results_.end()) return Poll::kPending;
  last_result_ = it->second;
  results_.erase(it);
  pending_.reset();
  // Compared as JSON values: object key order is the page's business.
  auto got = nlohmann::json::parse(last_result_, nullptr, false);
  auto want = nlohmann::json::parse(expected, nullptr, false);
  bool same = got.is_discarded() ? last_result_ == expected : got == want;
  // A mismatch never answers failed: `pending_` is already cleared, so the next poll runs the body
  // again until the deadline.
  return same ? Poll::kDone : Poll::kPending;
}

SelfTest::Poll SelfTest::screenshot(const std::string& label, const std::string& file) {
  if (stage_ == 0) {
    WebKitWebView* view = shell_.web_view(label);
    if (!view) return Poll::kFailed;
    ++stage_;
    // No page call here, so the token is taken directly.
    pending_ = next_token_++;
    struct Shot {
      std::filesystem::path path;
      int token;
      std::map<int, std::string>* results;
    };
    auto* shot = new Shot{out_dir_ / file, *pending_, &results_};
    // Only the visible region is captured, so the window must be mapped and shown.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Shot> s(static_cast<Shot*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          std::string outcome = "error";
          if (surface) {
            // The outcome is "written" only when cairo reports success; a missing surface leaves
            // "error".
            outcome =
                cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS ? "written" : "error";
            cairo_surface_destroy(surface);
          }
          g_clear_error(&error);
          (*s->results)[s->token] = outcome;
        },
        shot);
    return Poll::kPending;
  }
  auto it = results_.find(*pending_);
  if (it == results_.end()) return Poll::kPending;
  last_result_ = it->second;
  results_.erase(it);
  pending_.reset();
  // Unlike `expect_js`, a failed snapshot ends the step at once without retrying.
  return last_result_ == "written" ? Poll::kDone : Poll::kFailed;
}

}  // namespace shell_gtk
