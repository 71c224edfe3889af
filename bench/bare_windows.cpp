// The bare program of the window benchmark (window_weight_bench): GTK 3 windows with one
// WebKitGTK web view each, on one web context made as the application's shell makes its
// own (a persistent data manager under the data folder, the pages served from a custom
// secure scheme, the document-viewer cache model). Each view keeps WebKit's default
// settings and shows a tiny page with one control, which says on the console (written to
// stdout) when it has been drawn: "kavo-page-drawn bare".
//
// With --acceleration never|on-demand|always the views take that hardware acceleration
// policy instead of WebKit's default, for a comparison with the application's own.
//
// Control on stdin, one line at a time: "open" opens one more window, "close" closes the
// newest one. The windows have the sizes of the application's: the first one its home
// window's, the others its tool windows'. The first window opens at start; the program ends when stdin closes.
// Data folder: $XDG_DATA_HOME/bare-windows.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr char kScheme[] = "bare";
constexpr char kPage[] =
    "<!doctype html><meta charset=\"utf-8\"><title>bare</title>"
    "<button type=\"button\">Bare control</button>"
    "<script>requestAnimationFrame(() => setTimeout(() => console.info('kavo-page-drawn bare')));</script>";

WebKitWebContext* g_context = nullptr;
const char* g_acceleration = nullptr;
std::vector<GtkWidget*> g_windows;

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

void make_context() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::filesystem::path web_dir =
      std::filesystem::path(data_home ? data_home : g_get_user_data_dir()) / "bare-windows" / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_dir.c_str(), "base-cache-directory", (web_dir / "cache").c_str(), nullptr);
  g_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(g_context, kScheme, serve_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(g_context), kScheme);
  webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void open_window(int width, int height) {
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (g_acceleration) {
    const std::string policy = g_acceleration;
    webkit_settings_set_hardware_acceleration_policy(
        settings, policy == "never"       ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                  : policy == "on-demand" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  g_windows.push_back(window);
}

gboolean on_control(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string command = g_strstrip(line);
  g_free(line);
  if (command == "open") {
    open_window(1200, 800);
  } else if (command == "close" && !g_windows.empty()) {
    gtk_widget_destroy(g_windows.back());
    g_windows.pop_back();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--acceleration") == 0) g_acceleration = argv[i + 1];
  }
  make_context();
  GIOChannel* control = g_io_channel_unix_new(0);
  g_io_add_watch(control, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_control, nullptr);
  open_window(1024, 768);
  gtk_main();
  for (GtkWidget* w : g_windows) gtk_widget_destroy(w);
  g_io_channel_unref(control);
  g_object_unref(g_context);
  return 0;
}
