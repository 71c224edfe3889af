#pragma once
// A whole application on the headless shell, in a folder of its own, driven the way the
// windows drive it. The thread that calls is the main thread: while a call waits, it
// runs what the commands post there. Every wait has a time limit; when it passes, the
// test fails with a message that names what did not come.
//
//   auto keychain = test_support::memory_keychain();
//   test_support::TestApp app(keychain, {.windows = {"tool-ssh"}});
//   auto listed = app.call("tool-ssh", "ssh_list_connections");
//   ASSERT_TRUE(listed.ok()) << listed.value;
//
// One per test. Not thread-safe: calls, waits and shell() belong to the test's thread;
// the application's own threads only record events and channel messages.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "lib/dispatcher.hpp"
#include "platform/headless_shell.hpp"
#include "platform/keychain_memory.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace test_support {

// Long enough for a loaded machine; a call that takes longer is stuck.
inline constexpr std::chrono::milliseconds kCallTimeout{60000};
// How long a channel message may take to come.
inline constexpr std::chrono::milliseconds kMessageTimeout{20000};

// How a call ended and its value (the refusal or error value when not kOk).
struct Answer {
  lib::Outcome outcome = lib::Outcome::kError;
  util::Json value;
  // A value that the command wrote as JSON text, as a window receives it, for calls made
  // with `as_text` (`value` is then null).
  std::optional<std::string> text;
  bool ok() const { return outcome == lib::Outcome::kOk; }
};

// A dispatched call whose answer may still be on its way.
class PendingCall {
 public:
  // True once the command has answered.
  bool ready() const;
  // Waits for the answer, running the main queue meanwhile. When `timeout` passes first,
  // fails the test and answers kError with "no answer within N ms".
  Answer wait(std::chrono::milliseconds timeout = kCallTimeout);

 private:
  friend PendingCall start_call(lib::Dispatcher&, platform::HeadlessShell&, const std::string&, const std::string&,
                                util::Json, bool);
  struct Slot;
  PendingCall(std::shared_ptr<Slot> slot, platform::HeadlessShell& shell, std::string what);

  std::shared_ptr<Slot> slot_;
  platform::HeadlessShell* shell_;
  std::string what_;  // "`command` from `window`", for the failure message
};

// A call through a dispatcher the test assembled itself (tests and benchmarks of the
// dispatcher); TestApp::start is this for a whole application. An unknown command
// answers kRejected with the shell's not-found text. With `as_text`, a value that the
// command writes as JSON text is kept as that text (Answer::text), as a window takes it.
PendingCall start_call(lib::Dispatcher& dispatcher, platform::HeadlessShell& shell, const std::string& window,
                       const std::string& command, util::Json args = util::Json::object(), bool as_text = false);

// The in-memory twin of the system keychain, and the real one (the Secret Service of the
// session bus: tests that use it carry the `keyring` label).
std::shared_ptr<platform::MemoryKeychain> memory_keychain();
std::shared_ptr<platform::Keychain> secret_service_keychain();

struct TestAppOptions {
  // Windows opened besides "main" before set-up.
  std::vector<std::string> windows;
  // The account server's origin; the compiled one when empty.
  std::string account_server;
  std::optional<ssh::session::KeepAlivePolicy> ssh_keepalive;
  std::optional<std::chrono::milliseconds> ssh_auth_timeout;
  unsigned workers = 2;
  // What the decrypting capture trusts for servers (PEM); the system's store when absent.
  std::optional<std::string> capture_upstream_trust_pem;
  state::CaptureLimits capture_limits;
  // Channels whose messages are kept as the compact JSON text the shell delivers (read
  // with take_text), as a page receives them; the benchmarks' way to see no JSON value.
  std::set<std::string> text_channels;
  // The clock that stamps local record edits; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class TestApp {
 public:
  // Sets the application up with `keychain` as its system keychain; a failed set-up fails
  // the test and throws.
  explicit TestApp(std::shared_ptr<platform::Keychain> keychain, TestAppOptions options = {});
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  Answer call(const std::string& window, const std::string& command, util::Json args = util::Json::object(),
              std::chrono::milliseconds timeout = kCallTimeout);
  // call, keeping a value the command writes as JSON text as that text (Answer::text).
  Answer call_text(const std::string& window, const std::string& command, util::Json args = util::Json::object(),
                   std::chrono::milliseconds timeout = kCallTimeout);
  // Dispatches now; the answer is waited for later (calls that must overlap).
  PendingCall start(const std::string& window, const std::string& command, util::Json args = util::Json::object());
  // Runs what is queued on the main thread now.
  void serve_main() { shell_.drain_main(); }

  // Payloads of the global event `name` ("account-updated"), in arrival order.
  std::vector<util::Json> events(std::string_view name) const;
  // Messages of channel `channel` (of any window; tests give channels names of their own).
  std::vector<util::Json> messages(const std::string& channel) const;
  // The message at `index` (as wait_message counts), without copying the others: a reader
  // of a long stream would otherwise copy it all for every message.
  std::optional<util::Json> message(const std::string& channel, std::size_t index) const;
  // Waits until a message at index `from` or later satisfies `pred` and answers its
  // index; nullopt, and a failure listing the channel's messages, after `timeout`.
  std::optional<std::size_t> wait_message(const std::string& channel,
                                          const std::function<bool(const util::Json&)>& pred, std::size_t from = 0,
                                          std::chrono::milliseconds timeout = kMessageTimeout);
  // Removes and answers the channel's oldest message, waiting up to `timeout`; nullopt
  // (without a failure: a reader that drains a stream decides) when none came. Indices
  // of wait_message count the removed ones too.
  std::optional<util::Json> take_message(const std::string& channel,
                                         std::chrono::milliseconds timeout = kMessageTimeout);

  // take_message for a channel named in TestAppOptions::text_channels.
  std::optional<std::string> take_text(const std::string& channel,
                                       std::chrono::milliseconds timeout = kMessageTimeout);

  platform::HeadlessShell& shell() { return shell_; }
  app::App& app() { return *app_; }
  state::AppState& state() { return app_->state(); }
  platform::Runtime& runtime() { return app_->runtime(); }
  // The test's folder, and the application's data folder inside it (its store included).
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

 private:
  struct ChannelLog {
    std::size_t taken = 0;  // messages removed from the front
    std::deque<util::Json> list;
    std::deque<std::string> texts;  // a text channel's messages
  };

  TempDir dir_;
  // The application writes into these until its runtime stops, so they are declared
  // before it and outlive it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, util::Json>> events_;  // Guarded by mu_.
  std::map<std::string, ChannelLog> channels_;              // Guarded by mu_.
  platform::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
};

}  // namespace test_support
