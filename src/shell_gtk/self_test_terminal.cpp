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
#include "shell_gtk/terminal_page_scripts.hpp"
#include "shell_gtk/window_driving.hpp"

namespace shell_gtk {
namespace {

using namespace terminal_page;

constexpr char kLabel[] = "tool-ssh";
// These are the bytes of 'k' that the bulk step writes. fold -w 99 then puts a newline after each
// full 99-character row, and the figure at the end counts those newlines too.
constexpr long kBulkBytes = 400'000;

// An unset variable reads as empty, so add_terminal_steps treats unset and empty alike.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

// If there is no web view for the label, nothing is typed, and the step's next check keeps seeing
// a screen without its marker.
void SelfTest::type_keys(const std::string& label, const std::string& text) {
  GtkWidget* view = GTK_WIDGET(shell_.web_view(label));
  if (view) type_line(view, text);
}

void SelfTest::add_terminal_steps() {
  const std::string host = env_or_empty("KAVO_TEST_SSH_HOST"), port = env_or_empty("KAVO_TEST_SSH_PORT"),
                    user = env_or_empty("KAVO_TEST_SSH_USER"), password = env_or_empty("KAVO_TEST_SSH_PASSWORD");
  // All four settings are needed; without any one of them, no terminal step is added and the tour
  // goes on without them.
  if (host.empty() || port.empty() || user.empty() || password.empty()) {
    std::cerr << "self-test: no test sshd in the environment; the terminal steps are skipped\n";
    return;
  }
  const std::string form = fill_form(host, port, user, password);
  steps_.push_back({"a connection made in the SSH page's form connects after the host-key question",
                    [form](SelfTest& t) {
                      // Stage 0 repeats the form script until it answers true: its first runs open
                      // a new connection and answer false. Stage 1 clicks Connect once, and the
                      // last stage polls, answering the host-key dialog ("asked") until the
                      // session shows it is connected.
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
                      // Keys are sent only in stage 0, so later polls don't type again. The shell
                      // expands $((6*7)) to 42, so "kavo-42" shows only in the command's output,
                      // never in the echoed line.
                      if (t.stage_ == 0) {
                        t.type_keys(kLabel, "echo kavo-$((6*7))");
                        ++t.stage_;
                      }
                      return t.expect_js(kLabel, screen_has("kavo-42"), "true");
                    }});
  steps_.push_back({"a 400 kB cat is drawn to its last line in the window", [](SelfTest& t) {
                      // The remote shell expands $$ to its process id and ~ to the home directory.
                      static const std::string file = "~/kavo-window-bulk-$$.txt";
                      if (t.stage_ == 0) {
                        t.type_keys(kLabel, "f=" + file + "; head -c " + std::to_string(kBulkBytes) +
                                                " /dev/zero | tr '\\0' k | fold -w 99 > $f; echo MADE-$((1+1))");
                        ++t.stage_;
                        return Poll::kPending;
                      }
                      if (t.stage_ == 1) {
                        // MADE-2 appears only once the file is written. The chunk watcher goes in
                        // before cat is typed, and the clock starts right after the keys are sent.
                        if (t.expect_js(kLabel, screen_has("MADE-2"), "true") != Poll::kDone) return Poll::kPending;
                        t.js(kLabel, kWatchChunks);
                        t.type_keys(kLabel, "clear; cat $f; rm -f $f; echo CAT-$((1+1))-DONE");
                        t.bulk_started_us_ = g_get_monotonic_time();
                        ++t.stage_;
                        return Poll::kPending;
                      }
                      // Stage 2 has no return after stopping the clock, so the same poll goes
                      // straight on to ask for the chunk figures.
                      if (t.stage_ == 2) {
                        if (t.expect_js(kLabel, screen_has("CAT-2-DONE"), "true") != Poll::kDone) return Poll::kPending;
                        t.bulk_seconds_ = double(g_get_monotonic_time() - t.bulk_started_us_) / 1e6;
                        ++t.stage_;
                      }
                      // pending_ holds the id of the figures script between polls. Its answer is
                      // erased from results_ and pending_ is reset, which leaves both clear.
                      if (!t.pending_) t.pending_ = t.js(kLabel, kChunkFigures);
                      auto it = t.results_.find(*t.pending_);
                      if (it == t.results_.end()) return Poll::kPending;
                      const std::string chunks = it->second;
                      t.results_.erase(it);
                      t.pending_.reset();
                      const double seconds = t.bulk_seconds_;
                      // Bytes drawn, newlines included: 400000 + 399999/99 = 400000 + 4040 =
                      // 404040, about 0.39 MiB, which prints as 0.4.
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
