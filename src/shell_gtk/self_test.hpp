#pragma once
// The shell's self-test (`kavo-velto --self-test DIR`): drives the real application with
// its built interface in its real windows and writes DIR/self-test.json with
// DIR/main-window.png and DIR/tool-window.png. It proves that the home window renders
// its tool centre and a tool window its frame, a bridge round trip, object-free error
// replies, tool windows (open, refocus, close with its run event, reopen), shared
// storage, global events, channels that fail once their window is gone, and that a
// sandboxed frame cannot reach the bridge. It then tours the tool pages and photographs
// each (DIR/tool-ID.png and DIR/tool-ID-dark-en.png). The extra probe pages it serves
// exist only in this mode. It also times the bridge's round trip, for the report.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell_gtk/gtk_shell.hpp"

namespace shell_gtk {

class SelfTest {
 public:
  SelfTest(GtkShell& shell, std::filesystem::path out_dir);
  ~SelfTest();
  // 0 when every step passed.
  int exit_status() const { return failed_ ? 1 : 0; }

 private:
  enum class Poll { kPending, kDone, kFailed };
  struct Step {
    std::string name;
    std::function<Poll(SelfTest&)> poll;
    long timeout_ms = 30'000;
  };

  static int tick(void* data);
  bool advance();
  void finish();
  // The tour of the tool pages (self_test_pages.cpp), run after the checks above.
  void add_tool_page_steps();
  static std::vector<std::string> tool_page_labels();
  // A session to the test sshd in the SSH page (self_test_terminal.cpp), when one runs.
  void add_terminal_steps();
  // Types `text` and Return into the window with real key events.
  void type_keys(const std::string& label, const std::string& text);
  // Runs an async function body in the page world of `label`; its JSON result (or
  // "error: …") arrives later in results_[token].
  int js(const std::string& label, const std::string& body);
  // Starts `body` once, then compares its JSON result with `expected`; a mismatch
  // repeats the call (pages load in their own time) until the step's deadline.
  Poll expect_js(const std::string& label, const std::string& body, const std::string& expected);
  // Writes a PNG of the window's visible area into the output folder.
  Poll screenshot(const std::string& label, const std::string& file);

  GtkShell& shell_;
  std::filesystem::path out_dir_;
  std::vector<Step> steps_;
  std::size_t current_ = 0;
  long step_started_ms_ = 0;
  std::optional<int> pending_;
  std::map<int, std::string> results_;
  int next_token_ = 0;
  std::string last_result_;
  std::vector<std::string> destroyed_;
  util::Json report_ = util::Json::array();
  bool failed_ = false;
  bool finished_ = false;
  bool first_message_reported_ = false;
  int stage_ = 0;  // progress inside the current step
  long bulk_started_us_ = 0;
  double bulk_seconds_ = 0;
  platform::ChannelPtr channel_;
  unsigned timer_ = 0;
};

}  // namespace shell_gtk
