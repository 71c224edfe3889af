// The opener and the native file dialogs of the GTK shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell_gtk/gtk_shell.hpp"
#include "url/url.hpp"

namespace shell_gtk {

// The URL must pass check_opener_url for the given schemes first. The default handler is then
// launched with the parsed URL's href rather than the raw text. A failure reports that href with
// GLib's message, or with no handler when no error was set.
util::Status GtkShell::open_url(std::string_view url, platform::OpenerSchemes schemes) {
  if (auto ok = platform::check_opener_url(url, schemes); !ok) return ok;
  std::string href = url::Url::parse(url)->href();
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(href.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    // The message is copied into text before the error is freed.
    g_clear_error(&error);
    return util::err("failed to open " + href + ": " + text);
  }
  return {};
}

namespace {

// Holds what a dialog's response needs: the shell for its file-system scope, the dialog kind, and
// the channel that answers the caller. The dialog owns it through its object data until the
// response arrives.
struct DialogJob {
  GtkShell* shell;
  platform::DialogKind kind;
  platform::DialogReply::Sender reply;
};

constexpr char kJobKey[] = "kavo-dialog-job";

void on_response(GtkDialog* dialog, gint response, gpointer) {
  // Stealing the data takes ownership without running its destroy notify, so the job is deleted
  // here exactly once. A later response finds nothing and returns.
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(g_object_steal_data(G_OBJECT(dialog), kJobKey)));
  if (!job) return;
  std::vector<std::filesystem::path> picked;
  // Any other response, such as cancel or closing the window, answers an empty list.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      picked.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // Each picked path is admitted to the shell's file-system scope before the reply goes out, so
  // the caller can use it at once. Saves go through allow_saved; other kinds pass whether a folder
  // was picked.
  for (const auto& p : picked) {
    if (job->kind == platform::DialogKind::kSave) {
      (void)job->shell->fs_scope().allow_saved(p);
    } else {
      (void)job->shell->fs_scope().allow(p, job->kind == platform::DialogKind::kPickFolder);
    }
  }
  job->reply.send(std::move(picked));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void GtkShell::file_dialog(platform::DialogRequest request, platform::DialogReply::Sender reply) {
  // The reply sender is move-only, so the job sits behind a shared pointer, which keeps the lambda
  // copyable. The job is moved out once, when the dialog is built.
  auto job = std::make_shared<std::optional<DialogJob>>(DialogJob{this, request.kind, std::move(reply)});
  post_main([this, request = std::move(request), job] {
    GtkWindow* parent = nullptr;
    // With no web view for the request's window, the dialog has no parent.
    if (WebKitWebView* view = web_view(request.window)) parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    GtkFileChooserAction action = request.kind == platform::DialogKind::kPickFolder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : request.kind == platform::DialogKind::kSave ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = request.kind == platform::DialogKind::kSave ? "保存" : "选择";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, action, "取消", GTK_RESPONSE_CANCEL,
                                                    accept, GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Only kOpenFiles allows several files; folder picks and saves answer at most one path.
    gtk_file_chooser_set_select_multiple(chooser, request.kind == platform::DialogKind::kOpenFiles);
    // Local files only, so gtk_file_chooser_get_filenames yields real paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.kind == platform::DialogKind::kSave) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    if (request.start_dir) gtk_file_chooser_set_current_folder(chooser, request.start_dir->c_str());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // GTK 3 patterns match case; "Notes.MD" is as much a Markdown file as "notes.md".
      for (const auto& ext : f.extensions) {
        std::string pattern = "*.";
        for (char c : ext) {
          char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
          // Each letter becomes a bracket holding both cases, and other characters stay as they
          // are: the extension mp3 gives *.[mM][pP]3.
          pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the reference
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // The dialog answers once, on a choice or a cancel; destroyed unanswered (its parent
    // closed), it drops the job and so closes the reply channel.
    g_object_set_data_full(G_OBJECT(dialog), kJobKey, new DialogJob(std::move(**job)),
                           [](gpointer p) { delete static_cast<DialogJob*>(p); });
    // No user data is passed; on_response finds the job through kJobKey.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
    gtk_widget_show(dialog);
  });
}

}  // namespace shell_gtk
