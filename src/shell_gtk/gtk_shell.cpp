#include "shell_gtk/gtk_shell.hpp"
#include "util/c_handle.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

#include "lib/secret_call.hpp"
#include "updater/install.hpp"
#include "tool_registry/tool_registry.hpp"
#include "updater/plugin.hpp"
#include "util/startup_trace.hpp"
#include "webui/bridge.hpp"
#include "webui/dialog_call.hpp"
#include "webui/file_calls.hpp"

namespace embedded {
extern const unsigned char app_icon[];
extern const std::size_t app_icon_size;
}  // namespace embedded

namespace shell_gtk {
namespace {

using util::CFree;
using ObjectPtr = std::unique_ptr<void, CFree<&g_object_unref>>;
using BytesPtr = std::unique_ptr<GBytes, CFree<&g_bytes_unref>>;

constexpr char kWorld[] = "kavo-bridge";
// The event a page receives when its window is about to close (see request_close).
constexpr char kCloseRequested[] = "close-requested";

// Runs in the isolated world of each top frame only. Page script shares the DOM with it
// but not its objects, so the page can reach native code only through these two DOM
// events, and a sub-frame (which has no copy of this script) not at all.
constexpr char kBridgeScript[] = R"JS((() => {
  const handler = window.webkit.messageHandlers.kavo;
  document.addEventListener("kavo:hello", () => {
    if (document.documentElement) document.documentElement.setAttribute("data-kavo-shell", "gtk");
  }, true);
  document.addEventListener("kavo:call", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  }, true);
})();)JS";

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

// How long a page that was asked to close may take to answer before its window goes
// anyway: a page that keeps a document flushes it first, and a hung page must not keep
// its window forever.
constexpr guint kCloseAnswerMs = 5000;
// How long after a tool window is shown (the home window: after its page has loaded, so
// that the start-up is not slowed) the spare web view for the next window is made: its
// web process then starts beside the window's page, not before the window's own. On a
// busy machine a web process takes seconds to start, so the spare starts early.
constexpr guint kSpareDelayMs = 250;

struct Window {
  GtkShell::Impl* impl;
  std::string label;
  GtkWidget* widget;    // owned by GTK as a toplevel
  WebKitWebView* view;  // owned by `widget`
  guint close_timer = 0;  // while the page is asked to close; main thread
};

struct GtkShell::Impl {
  explicit Impl(GtkShell& s) : self(s) {}

  GtkShell& self;
  app::App* app = nullptr;
  ObjectPtr context;
  ObjectPtr icon;
  ObjectPtr css;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread
  std::function<std::optional<webui::Response>(std::string_view)> extra_route;
  std::function<void(const app::RunEvent&)> observer;
  std::atomic<std::size_t> messages{0};
  std::atomic<std::int64_t> first_message_us{0};
  std::unique_ptr<updater::Plugin> updates;  // main thread, while `run` runs
  bool restart_requested = false;            // main thread
  // A web view made ahead of the next window, with its web process started on a blank
  // page of the interface's origin: starting that process is most of the time a new
  // window takes. Kept only while fewer than `spare_below` windows are open (once every
  // tool has its window, no further window can open). One reference of ours; main thread.
  WebKitWebView* spare = nullptr;
  // An offscreen window that holds the spare: WebKit starts a page that is in no window
  // only once it is put into one. Owned by GTK as a toplevel; main thread.
  GtkWidget* spare_holder = nullptr;
  guint spare_timer = 0;
  std::size_t spare_below = 0;

  mutable std::mutex mu;
  // The page each window shows now: a new number on every committed load, so that
  // replies and channel messages meant for an earlier page are dropped.
  std::map<std::string, std::uint64_t, std::less<>> pages;  // Guarded by mu.
  std::uint64_t next_page = 0;                              // Guarded by mu.
  std::deque<std::function<void()>> queue;                  // Guarded by mu.
  bool idle_scheduled = false;                              // Guarded by mu.
  bool ended = false;                                       // Guarded by mu.

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  std::optional<std::uint64_t> page_of(std::string_view label) const {
    std::lock_guard lock(mu);
    auto it = pages.find(label);
    return it == pages.end() ? std::nullopt : std::optional(it->second);
  }
  void new_page(const std::string& label) {
    std::lock_guard lock(mu);
    pages[label] = ++next_page;
  }

  // Main thread.
  void deliver(const std::string& label, std::uint64_t page, const util::Json& message) {
    deliver_text(label, page, util::dump_compact(message));
  }
  // Main thread; `message` is compact JSON text.
  void deliver_text(const std::string& label, std::uint64_t page, std::string_view message) {
    deliver_script(label, page, webui::message_script(message));
  }
  // Main thread; `script` is a message_script.
  void deliver_script(const std::string& label, std::uint64_t page, const std::string& script) {
    Window* w = find(label);
    if (!w || page_of(label) != page) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Asks the page of window `w` to close (it keeps what it must, then calls
  // "window.close", or "window.keep_open" while it asks the user); the window goes
  // anyway when the page does not answer within kCloseAnswerMs, or at once when no page
  // has loaded. Main thread.
  void request_close(Window& w) {
    auto page = page_of(w.label);
    if (!page) {
      gtk_widget_destroy(w.widget);
      return;
    }
    if (w.close_timer != 0) return;  // already asked
    w.close_timer = g_timeout_add(kCloseAnswerMs, &Impl::on_close_unanswered, &w);
    deliver(w.label, *page, webui::event_message(kCloseRequested, util::Json::object()));
  }
  static void stop_close_timer(Window& w) {
    if (w.close_timer != 0) g_source_remove(w.close_timer);
    w.close_timer = 0;
  }

  void run_event(const app::RunEvent& event) {
    if (app) app->on_run_event(event);
    if (observer) observer(event);
  }

  util::Status request_restart();
  void make_context(const std::filesystem::path& data_dir);
  WebKitWebView* make_view();
  WebKitWebView* take_view();
  void want_spare();
  void drop_spare();
  static gboolean on_spare_due(gpointer data);
  void handle_call(Window& w, webui::BridgeCall call);
  static gboolean run_queue(gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_close_unanswered(gpointer data);
};

// A per-call channel: bound to the page that made the call.
class GtkChannel : public platform::Channel {
 public:
  GtkChannel(GtkShell::Impl& impl, std::string label, std::uint64_t page, std::string id)
      : impl_(impl), label_(std::move(label)), page_(page), id_(std::move(id)) {}

  bool send(const util::Json& message) override {
    // Posting under the channel's own lock keeps its messages in order even when
    // callers on several threads share it; the main queue is first in, first out.
    std::lock_guard order(order_);
    if (impl_.page_of(label_) != page_) return false;
    impl_.self.post_main([impl = &impl_, label = label_, page = page_, m = webui::channel_message(id_, message)] {
      impl->deliver(label, page, m);
    });
    return true;
  }

  bool send_text(std::string message) override {
    std::lock_guard order(order_);
    if (impl_.page_of(label_) != page_) return false;
    // The script is written here, once, so the main thread only hands it over.
    impl_.self.post_main([impl = &impl_, label = label_, page = page_,
                          script = webui::channel_message_script(id_, message)] {
      impl->deliver_script(label, page, script);
    });
    return true;
  }

 private:
  GtkShell::Impl& impl_;
  std::string label_;
  std::uint64_t page_;
  std::string id_;
  std::mutex order_;
};

bool GtkShell::init(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

GtkShell::GtkShell() : impl_(std::make_unique<Impl>(*this)) {}
GtkShell::~GtkShell() = default;

void GtkShell::Impl::make_context(const std::filesystem::path& data_dir) {
  auto web_dir = data_dir / "webview";
  // One persistent data manager for every window: local storage is shared (and its
  // storage events reach every window) and survives restarts.
  ObjectPtr manager(webkit_website_data_manager_new("base-data-directory", web_dir.c_str(), "base-cache-directory",
                                                    (web_dir / "cache").c_str(), nullptr));
  context.reset(webkit_web_context_new_with_website_data_manager(WEBKIT_WEBSITE_DATA_MANAGER(manager.get())));
  auto* ctx = WEBKIT_WEB_CONTEXT(context.get());
  webkit_web_context_register_uri_scheme(ctx, std::string(webui::kScheme).c_str(), &Impl::on_scheme_request, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(webui::kScheme).c_str());
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  css.reset(gtk_css_provider_new());
  // Only a compositor can show what is behind a window; the page paints its own
  // background on top in any case.
  gtk_css_provider_load_from_data(GTK_CSS_PROVIDER(css.get()),
                                  "window.kavo-material-under-window { background-color: rgba(246,246,246,0.82); }"
                                  "window.kavo-material-hud { background-color: rgba(40,40,40,0.55); }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (util::startup_trace_enabled()) util::startup_mark("request " + std::string(path));
  webui::Response response;
  if (!webui::is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
    response = {404, "text/plain; charset=utf-8", "Not Found"};
  } else if (auto extra = impl->extra_route ? impl->extra_route(path) : std::nullopt) {
    response = std::move(*extra);
  } else {
    response = webui::serve(webui::embedded_assets(), path);
  }
  // The stream reads the body where it lies; the bytes own it from here on.
  const auto size = static_cast<gint64>(response.body.size());
  auto* body = new std::string(std::move(response.body));
  BytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  ObjectPtr stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  ObjectPtr reply(webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), size));
  auto* r = WEBKIT_URI_SCHEME_RESPONSE(reply.get());
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), reason_phrase(response.status));
  // WebKit takes a bare MIME type here; the text types are UTF-8 anyway.
  std::string mime = response.mime.substr(0, response.mime.find(';'));
  webkit_uri_scheme_response_set_content_type(r, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", response.csp.c_str());
  // With explicit headers WebKit reads the type from them, not from set_content_type.
  soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  if (util::startup_trace_enabled()) {
    util::startup_mark("answered " + std::string(path) + ", " + std::to_string(size) + " bytes");
  }
}

void GtkShell::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->impl->messages++ == 0) w->impl->first_message_us = g_get_monotonic_time();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  std::unique_ptr<char, CFree<&g_free>> text(jsc_value_to_string(value));
  // The message may carry the account password: its text is wiped before it is freed,
  // once read (the call's arguments are wiped by the dispatcher).
  struct WipeText {
    char* text;
    ~WipeText() { lib::wipe_call_text(text); }
  } wipe{text.get()};
  auto call = webui::parse_call(text.get());
  if (!call) {
    std::cerr << "ignored a bridge message from window " << w->label << ": " << call.error() << "\n" << std::flush;
    return;
  }
  if (util::startup_trace_enabled()) util::startup_mark("message " + call->cmd);
  w->impl->handle_call(*w, std::move(*call));
}

void GtkShell::Impl::handle_call(Window& w, webui::BridgeCall call) {
  auto page = page_of(w.label);
  if (!page) return;
  std::string label = w.label;
  lib::Responder respond = [this, label, page = *page, id = call.id](lib::Outcome outcome, util::Json value) {
    self.post_main(
        [this, label, page, m = webui::reply_message(id, outcome, std::move(value))] { deliver(label, page, m); });
  };
  // A value written as JSON text (a queue of thousands of transfers, a file range) goes
  // out as it is: its script is written here, once, so the main thread only hands it over.
  lib::TextResponder respond_text = [this, label, page = *page, id = call.id](lib::Outcome outcome,
                                                                              std::string value_text) {
    self.post_main([this, label, page, script = webui::reply_message_script(id, outcome, value_text)] {
      deliver_script(label, page, script);
    });
  };
  if (call.refusal) {
    respond(lib::Outcome::kRejected, util::Json(std::move(*call.refusal)));
    return;
  }
  // The window calls of the interface belong to the shell, not to the command table.
  if (call.cmd == "window.set_title") {
    auto title = call.args.find("title");
    if (title == call.args.end() || !title->is_string()) {
      respond(lib::Outcome::kRejected, util::Json("window.set_title needs a text title"));
      return;
    }
    gtk_window_set_title(GTK_WINDOW(w.widget), title->get<std::string>().c_str());
    respond(lib::Outcome::kOk, nullptr);
    return;
  }
  if (call.cmd == "window.close") {
    respond(lib::Outcome::kOk, nullptr);
    self.post_main([this, label] { self.close_window(label); });
    return;
  }
  // The page answers a close request by asking the user: the window stays.
  if (call.cmd == "window.keep_open") {
    stop_close_timer(w);
    respond(lib::Outcome::kOk, nullptr);
    return;
  }
  if (webui::owns_dialog_call(call.cmd) && app) {
    webui::handle_dialog_call(self, app->runtime(),
                              lib::Invocation{call.cmd, std::move(call.args), label, std::move(respond)});
    return;
  }
  if (webui::owns_file_call(call.cmd)) {
    webui::handle_file_call(
        self, lib::Invocation{call.cmd, std::move(call.args), label, std::move(respond), std::move(respond_text)});
    return;
  }
  if (updater::Plugin::owns(call.cmd) && updates) {
    updates->handle(lib::Invocation{call.cmd, std::move(call.args), label, std::move(respond)});
    return;
  }
  lib::Responder keep = respond;
  if (!app || !app->dispatch(lib::Invocation{call.cmd, std::move(call.args), label, std::move(respond),
                                             std::move(respond_text)})) {
    keep(lib::Outcome::kRejected, util::Json(lib::not_found_text(call.cmd)));
  }
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing the app serves is a download; anything else would be.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  switch (webui::decide_navigation(uri ? uri : "")) {
    case webui::Navigation::kAllow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);  // windows are opened by commands only
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    case webui::Navigation::kOpenExternally:
      // Only a link the user clicked leaves for the browser; script cannot send the
      // user elsewhere on its own.
      if (webkit_navigation_action_is_user_gesture(action) &&
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        if (auto opened = w->impl->self.open_url(uri); !opened) {
          std::cerr << "failed to open link: " << opened.error() << "\n" << std::flush;
        }
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case webui::Navigation::kBlock:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (util::startup_trace_enabled()) {
    static constexpr const char* kEvents[] = {"started", "redirected", "committed", "finished"};
    util::startup_mark(std::string("load ") + kEvents[event] + " in " + w->label);
  }
  if (event == WEBKIT_LOAD_COMMITTED) w->impl->new_page(w->label);
  if (event == WEBKIT_LOAD_FINISHED) w->impl->want_spare();
}

// Main thread.
void GtkShell::Impl::want_spare() {
  if (spare || spare_timer != 0 || !context || windows.size() >= spare_below) return;
  spare_timer = g_timeout_add(kSpareDelayMs, &Impl::on_spare_due, this);
}

gboolean GtkShell::Impl::on_spare_due(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->spare_timer = 0;
  if (impl->spare || impl->windows.empty() || impl->windows.size() >= impl->spare_below) return G_SOURCE_REMOVE;
  impl->spare = impl->make_view();
  impl->spare_holder = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(impl->spare_holder), GTK_WIDGET(impl->spare));
  gtk_widget_show_all(impl->spare_holder);
  // Same origin as every window's page, so that the window's first load stays in this
  // process (WebKit gives a page of another site a process of its own).
  const std::string base = std::string(webui::kOrigin) + "/";
  webkit_web_view_load_html(impl->spare, "", base.c_str());
  util::startup_mark("spare web view made");
  return G_SOURCE_REMOVE;
}

// Main thread.
void GtkShell::Impl::drop_spare() {
  if (spare_timer != 0) g_source_remove(spare_timer);
  spare_timer = 0;
  if (!spare) return;
  gtk_widget_destroy(spare_holder);  // and the view in it
  spare_holder = nullptr;
  g_object_unref(spare);
  spare = nullptr;
}

// The spare view when there is one, else a new one; one reference for the caller.
// Main thread.
WebKitWebView* GtkShell::Impl::take_view() {
  if (!spare) return make_view();
  gtk_container_remove(GTK_CONTAINER(spare_holder), GTK_WIDGET(spare));  // our reference keeps it
  gtk_widget_destroy(std::exchange(spare_holder, nullptr));
  return std::exchange(spare, nullptr);
}

// A web view as every window has it: the bridge script in its isolated world, the
// settings of the interface; one reference for the caller (not floating). The window
// that takes it connects its own handlers. Main thread.
WebKitWebView* GtkShell::Impl::make_view() {
  ObjectPtr content(webkit_user_content_manager_new());
  auto* ucm = WEBKIT_USER_CONTENT_MANAGER(content.get());
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, "kavo", kWorld);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", ucm, nullptr)));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("KAVO_WEB_CONSOLE") != nullptr);
  // The pages are forms, editors, tables and a terminal drawn with the DOM: they need no
  // compositor. In compositing mode each window's web process weighs 60-110 MiB more than
  // without it, more than the page itself (bench/window_weight_bench.cpp); WebKit 2.50's
  // on-demand policy composites every page as well.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return view;
}

// The window manager's close button (and Alt+F4): the page is asked first.
gboolean GtkShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->request_close(*w);
  return TRUE;
}

gboolean GtkShell::Impl::on_close_unanswered(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->close_timer = 0;
  std::cerr << "window " << w->label << " did not answer the close request; closing it\n" << std::flush;
  gtk_widget_destroy(w->widget);
  return G_SOURCE_REMOVE;
}

void GtkShell::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl* impl = w->impl;
  stop_close_timer(*w);
  std::string label = w->label;
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  {
    std::lock_guard lock(impl->mu);
    impl->pages.erase(label);
  }
  impl->windows.erase(label);
  impl->run_event({app::RunEventKind::kWindowDestroyed, label});
  if (impl->windows.empty()) {
    impl->drop_spare();
    gtk_main_quit();
  } else {
    impl->want_spare();
  }
}

gboolean GtkShell::Impl::run_queue(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(impl->mu);
    jobs.swap(impl->queue);
    impl->idle_scheduled = false;
  }
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

void GtkShell::post_main(std::function<void()> f) {
  std::lock_guard lock(impl_->mu);
  if (impl_->ended) return;
  impl_->queue.push_back(std::move(f));
  if (!impl_->idle_scheduled) {
    impl_->idle_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::run_queue, impl_.get(), nullptr);
  }
}

// The restart is a normal quit (windows close, run events fire, the state is released)
// after which `app::run` starts the installed program. Checked first: once the windows
// are gone nobody can be told that the program cannot be started.
util::Status GtkShell::Impl::request_restart() {
  auto exe = updater::running_executable();
  if (!exe) return util::err("restart: " + exe.error());
  if (::access(exe->c_str(), X_OK) != 0) return util::err("restart: " + exe->string() + ": " + std::strerror(errno));
  restart_requested = true;
  // Each page keeps what it must before its window goes, as when the user closes it.
  self.post_main([this] {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows) labels.push_back(label);
    for (const auto& label : labels) {
      if (Window* w = find(label)) request_close(*w);
    }
  });
  return {};
}

int GtkShell::run(app::App& app) {
  impl_->app = &app;
  impl_->updates = std::make_unique<updater::Plugin>(app.runtime(), *this, updater::Settings{},
                                                     [impl = impl_.get()] { return impl->request_restart(); });
  // The local store opens and the keychain is read on another thread while the web
  // view starts its processes and loads the page: the page's first calls wait for them
  // in the application, not the page load in this loop.
  std::optional<util::Status> setup;
  app.start_setup([&setup](util::Status ready) {
    if (!ready) {
      std::cerr << "failed to set up the application: " << ready.error() << "\n";
      if (gtk_main_level() > 0) gtk_main_quit();
    }
    setup = std::move(ready);
  });
  if (setup && !*setup) return 1;
  util::startup_mark("set-up started");
  impl_->make_context(app.data_dir());
  util::startup_mark("context made");
  // The home window and one window per tool: a spare view is kept while another can open.
  impl_->spare_below = 1;
  for (const auto& tool : tool_registry::tools::TOOLS) impl_->spare_below += tool.available ? 1 : 0;
  if (auto main = create_window({"main", "/", std::string(kMainTitle), kMainWidth, kMainHeight, 0, 0}); !main) {
    std::cerr << "failed to create the main window: " << main.error() << "\n";
    return 1;
  }
  util::startup_mark("window created");
  if (!impl_->windows.empty()) gtk_main();
  impl_->drop_spare();

  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->ended = true;
    dropped.swap(impl_->queue);
  }
  dropped.clear();  // their one-shot senders close: waiting callers get the closed-channel text
  impl_->run_event({app::RunEventKind::kExit, ""});
  impl_->updates.reset();
  return setup && !*setup ? 1 : 0;
}

bool GtkShell::restart_requested() const { return impl_->restart_requested; }

void GtkShell::set_extra_route(std::function<std::optional<webui::Response>(std::string_view)> route) {
  impl_->extra_route = std::move(route);
}
void GtkShell::set_run_event_observer(std::function<void(const app::RunEvent&)> observer) {
  impl_->observer = std::move(observer);
}
WebKitWebView* GtkShell::web_view(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second->view;
}
std::size_t GtkShell::window_count() const { return impl_->windows.size(); }
std::int64_t GtkShell::first_bridge_message_us() const { return impl_->first_message_us.load(); }
void GtkShell::close_window(std::string_view label) {
  if (Window* w = impl_->find(label)) gtk_widget_destroy(w->widget);
}

void GtkShell::emit(std::string_view event, const util::Json& payload) {
  post_main([impl = impl_.get(), m = webui::event_message(event, payload)] {
    for (const auto& [label, w] : impl->windows) {
      if (auto page = impl->page_of(label)) impl->deliver(label, *page, m);
    }
  });
}

platform::ChannelPtr GtkShell::channel(std::string_view window, const util::Json& arg) {
  std::string id = webui::channel_id(arg);
  if (id.empty()) return nullptr;
  auto page = impl_->page_of(window);
  return std::make_shared<GtkChannel>(*impl_, std::string(window), page.value_or(0), std::move(id));
}

bool GtkShell::has_window(std::string_view label) const { return impl_->page_of(label).has_value(); }

util::Status GtkShell::create_window(const platform::WindowSpec& wanted) {
  if (impl_->find(wanted.label)) return util::err("a window with label `" + wanted.label + "` already exists");
  util::startup_mark("creating window " + wanted.label);
  auto w = std::make_unique<Window>(Window{impl_.get(), wanted.label, nullptr, nullptr});

  // Ours until the window holds it.
  ObjectPtr view(impl_->take_view());
  w->view = WEBKIT_WEB_VIEW(view.get());
  g_signal_connect(webkit_web_view_get_user_content_manager(w->view), "script-message-received::kavo",
                   G_CALLBACK(&Impl::on_script_message), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());
  // The interface has no use for the browser's context menu.
  g_signal_connect(w->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->widget), wanted.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->widget), wanted.width, wanted.height);
  if (wanted.min_width > 0 || wanted.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = wanted.min_width;
    hints.min_height = wanted.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
  g_signal_connect(w->widget, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
  g_signal_connect(w->widget, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());

  std::string uri = std::string(webui::kOrigin) + wanted.path;
  Window* raw = w.get();
  impl_->windows.emplace(wanted.label, std::move(w));
  impl_->new_page(wanted.label);
  webkit_web_view_load_uri(raw->view, uri.c_str());
  gtk_widget_show_all(raw->widget);
  util::startup_mark("window shown " + wanted.label);
  if (impl_->windows.size() > 1) impl_->want_spare();
  return {};
}

util::Status GtkShell::set_window_icon(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return util::err("window not found: " + std::string(label));
  if (!impl_->icon) {
    ObjectPtr loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GError* error = nullptr;
    auto* l = GDK_PIXBUF_LOADER(loader.get());
    if (!gdk_pixbuf_loader_write(l, embedded::app_icon, embedded::app_icon_size, &error) ||
        !gdk_pixbuf_loader_close(l, &error)) {
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return util::err("failed to decode the window icon: " + text);
    }
    impl_->icon.reset(g_object_ref(gdk_pixbuf_loader_get_pixbuf(l)));
  }
  gtk_window_set_icon(GTK_WINDOW(w->widget), GDK_PIXBUF(impl_->icon.get()));
  return {};
}

util::Status GtkShell::show_window(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return util::err("window not found: " + std::string(label));
  gtk_widget_show(w->widget);
  return {};
}

util::Status GtkShell::unminimize_window(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return util::err("window not found: " + std::string(label));
  gtk_window_deiconify(GTK_WINDOW(w->widget));
  return {};
}

util::Status GtkShell::focus_window(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return util::err("window not found: " + std::string(label));
  gtk_window_present(GTK_WINDOW(w->widget));
  return {};
}

util::Status GtkShell::set_window_theme(std::string_view label, platform::WindowTheme theme) {
  Window* w = impl_->find(label);
  if (!w) return util::err("window not found: " + std::string(label));
  bool dark = theme == platform::WindowTheme::kDark;
  // What shows before the page paints.
  GdkRGBA background = dark ? GdkRGBA{0.12, 0.12, 0.13, 1} : GdkRGBA{0.97, 0.97, 0.97, 1};
  webkit_web_view_set_background_color(w->view, &background);
  // The window manager draws the title bar in the variant the window asks for.
  if (GdkWindow* gdk = gtk_widget_get_window(w->widget)) {
    const char* variant = dark ? "dark" : "light";
    gdk_property_change(gdk, gdk_atom_intern_static_string("_GTK_THEME_VARIANT"),
                        gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(variant), static_cast<gint>(std::strlen(variant)));
  }
  return {};
}

util::Status GtkShell::clear_material(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return util::err("window not found: " + std::string(label));
  GtkStyleContext* style = gtk_widget_get_style_context(w->widget);
  gtk_style_context_remove_class(style, "kavo-material-under-window");
  gtk_style_context_remove_class(style, "kavo-material-hud");
  return {};
}

util::Status GtkShell::apply_material(std::string_view label, platform::Material material,
                                      platform::MaterialState /*state*/) {
  // Stays active whether or not the window has focus: there is no inactive look here.
  if (auto cleared = clear_material(label); !cleared) return cleared;
  Window* w = impl_->find(label);
  GdkScreen* screen = gtk_widget_get_screen(w->widget);
  if (!gdk_screen_is_composited(screen)) return {};  // nothing a screen without compositor can show
  gtk_style_context_add_class(gtk_widget_get_style_context(w->widget), material == platform::Material::kHudWindow
                                                                           ? "kavo-material-hud"
                                                                           : "kavo-material-under-window");
  return {};
}

}  // namespace shell_gtk
