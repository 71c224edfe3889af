/*
 * Implements a windowless shell that records what a real one would do. Window operations are
 * appended to per-window op lists, opened URLs and revealed paths go to one list, and file dialogs
 * answer from a queue filled in advance. Events and channel messages go to sinks set by the owner,
 * all under the one mutex that guards the shell's state. post_main feeds a queue that
 * run_main_loop or drain_main runs on the caller's thread, and wait_main and wake_main let an
 * outside loop sleep until there is work or a wake. Each window record carries a generation that
 * channels compare with their own to stop delivering once the window is closed or replaced.
 */
#include "platform/headless_shell.hpp"

#include "util/json_builder.hpp"

namespace platform {

// Delivers only while the window that created it is the same window (not closed, not
// closed and opened again).
class HeadlessShell::WindowChannel : public Channel {
 public:
  WindowChannel(HeadlessShell& shell, std::string window, std::uint64_t generation, std::string name)
      : shell_(shell), window_(std::move(window)), generation_(generation), name_(std::move(name)) {}

  bool send(const util::Json& message) override {
    // Sending under the lock keeps the messages of one channel in order.
    std::lock_guard lock(shell_.mu_);
    if (!open()) return false;
    // The text sink wins when both are set, so a Json message is dumped to text only here;
    // send_text parses only when the Json sink alone is set.
    if (shell_.channel_text_sink_) {
      shell_.channel_text_sink_(window_, name_, util::dump_compact(message));
    } else if (shell_.channel_sink_) {
      shell_.channel_sink_(window_, name_, message);
    }
    return true;
  }

  bool send_text(std::string message) override {
    std::lock_guard lock(shell_.mu_);
    if (!open()) return false;
    if (shell_.channel_text_sink_) {
      shell_.channel_text_sink_(window_, name_, message);
    } else if (shell_.channel_sink_) {
      shell_.channel_sink_(window_, name_, util::parse_own_text(message));
    }
    return true;
  }

 private:
  // Under the shell's lock.
  bool open() const {
    auto it = shell_.windows_.find(window_);
    return it != shell_.windows_.end() && it->second.generation == generation_;
  }

  HeadlessShell& shell_;
  std::string window_;
  std::uint64_t generation_;
  std::string name_;
};

// The main window exists from the start, with the first generation taken from the counter.
HeadlessShell::HeadlessShell() { windows_["main"].generation = ++generation_; }

void HeadlessShell::set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  data_dir_ = std::move(dir);
}

util::Result<std::filesystem::path> HeadlessShell::app_local_data_dir() const {
  {
    std::lock_guard lock(mu_);
    if (data_dir_) return *data_dir_;
  }
  // Falls back to the base Shell's directory when none was set; that call runs outside the lock.
  return Shell::app_local_data_dir();
}

void HeadlessShell::set_event_sink(EventSink sink) {
  std::lock_guard lock(mu_);
  event_sink_ = std::move(sink);
}

void HeadlessShell::set_channel_sink(ChannelSink sink) {
  std::lock_guard lock(mu_);
  channel_sink_ = std::move(sink);
}

void HeadlessShell::set_channel_text_sink(ChannelTextSink sink) {
  std::lock_guard lock(mu_);
  channel_text_sink_ = std::move(sink);
}

void HeadlessShell::emit(std::string_view event, const util::Json& payload) {
  std::lock_guard lock(mu_);
  // The sink is called with mu_ held, so events and channel messages never reach the sinks at the
  // same time.
  if (event_sink_) event_sink_(event, payload);
}

ChannelPtr HeadlessShell::channel(std::string_view window, const util::Json& arg) {
  // Only an argument of exactly the form {"$channel": name}, with a string name, makes a channel;
  // anything else answers nullptr.
  if (!arg.is_object() || arg.size() != 1) return nullptr;
  auto name = arg.find("$channel");
  if (name == arg.end() || !name->is_string()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  // A channel is returned even for a missing window; it carries generation 0 and delivers only
  // while a record of that label has the same generation.
  std::uint64_t generation = it == windows_.end() ? 0 : it->second.generation;
  return std::make_shared<WindowChannel>(*this, std::string(window), generation, name->get<std::string>());
}

void HeadlessShell::post_main(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    // After the loop has ended, posted work is dropped without running.
    if (loop_ended_) return;
    queue_.push_back(std::move(f));
  }
  cv_.notify_all();
}

void HeadlessShell::run_main_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Quitting still runs everything already queued: the loop ends only once quit_ is set and
      // the queue is empty, and loop_ended_ then refuses further posts.
      if (queue_.empty()) {  // quit, and nothing left to run
        loop_ended_ = true;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run outside the lock, so a job can post more work or call the shell without blocking on mu_.
    job();
  }
}

// Runs queued jobs on the caller's thread until the queue is empty, including any jobs they post;
// it never waits and ignores quit_.
void HeadlessShell::drain_main() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void HeadlessShell::wait_main(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return woken_ || !queue_.empty(); });
  // Cleared whatever ended the wait (deadline, wake or queued work), so a wake that came before
  // the call ends only the next wait.
  woken_ = false;
}

void HeadlessShell::wake_main() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::open_window(const std::string& label) {
  std::lock_guard lock(mu_);
  // Replaces any record of the label with a fresh generation and empty lists, so channels made
  // earlier stop delivering.
  windows_.insert_or_assign(label, WindowRecord{++generation_});
}

bool HeadlessShell::close_window(const std::string& label) {
  std::lock_guard lock(mu_);
  // Erasing the record is what makes the window's channels refuse further sends.
  return windows_.erase(label) > 0;
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

util::Status HeadlessShell::record_op(std::string_view label, std::string op) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return util::err("window not found: " + std::string(label));
  // An injected failure is used up by the next operation on the window, and that operation is not
  // recorded.
  if (auto fail = std::exchange(it->second.fail_next, std::nullopt)) return util::err(*fail);
  if (op == "clear") {
    it->second.materials.clear();
  } else if (op.starts_with("material:")) {
    // Example: "material:hud:active" stores "hud:active", since substr(9) drops the nine-character
    // prefix; "clear" empties the materials but, like any op, is still appended to ops.
    it->second.materials.push_back(op.substr(9));
  }
  it->second.ops.push_back(std::move(op));
  return {};
}

util::Status HeadlessShell::create_window(const WindowSpec& wanted) {
  std::lock_guard lock(mu_);
  // A duplicate label is refused; an injected failure is not consulted here.
  if (windows_.count(wanted.label)) return util::err("a window with label `" + wanted.label + "` already exists");
  auto& record = windows_[wanted.label];
  record.generation = ++generation_;
  record.wanted = wanted;
  record.ops.push_back("create");
  return {};
}

util::Status HeadlessShell::show_window(std::string_view label) { return record_op(label, "show"); }
util::Status HeadlessShell::unminimize_window(std::string_view label) { return record_op(label, "unminimize"); }
util::Status HeadlessShell::focus_window(std::string_view label) { return record_op(label, "focus"); }
util::Status HeadlessShell::set_window_theme(std::string_view label, WindowTheme theme) {
  return record_op(label, theme == WindowTheme::kDark ? "theme:dark" : "theme:light");
}
util::Status HeadlessShell::clear_material(std::string_view label) { return record_op(label, "clear"); }
util::Status HeadlessShell::apply_material(std::string_view label, Material material, MaterialState state) {
  // Example: kUnderWindow with kActive records "material:under-window:active"; any other state
  // adds no suffix.
  std::string op = material == Material::kHudWindow ? "material:hud" : "material:under-window";
  if (state == MaterialState::kActive) op += ":active";
  return record_op(label, std::move(op));
}

std::vector<std::string> HeadlessShell::window_ops(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<std::string>{} : it->second.ops;
}

std::vector<std::string> HeadlessShell::window_materials(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<std::string>{} : it->second.materials;
}

std::optional<WindowSpec> HeadlessShell::window_spec(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::nullopt : it->second.wanted;
}

void HeadlessShell::fail_next_window_op(const std::string& label, std::string text) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  // Nothing is armed for a label that has no window.
  if (it != windows_.end()) it->second.fail_next = std::move(text);
}

util::Status HeadlessShell::open_url(std::string_view url, OpenerSchemes schemes) {
  // The URL must pass check_opener_url for the given schemes before it is recorded; nothing is
  // opened.
  if (auto ok = check_opener_url(url, schemes); !ok) return ok;
  std::lock_guard lock(mu_);
  opened_.push_back("open:" + std::string(url));
  return {};
}

util::Status HeadlessShell::reveal_path(const std::filesystem::path& path) {
  // Relative paths are refused; whether the path exists is not checked.
  if (!path.is_absolute()) return util::err("path is not absolute: " + path.string());
  std::lock_guard lock(mu_);
  opened_.push_back("reveal:" + path.string());
  return {};
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void HeadlessShell::queue_dialog_answer(std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(paths));
}

void HeadlessShell::file_dialog(DialogRequest request, DialogReply::Sender reply) {
  std::vector<std::filesystem::path> answer;
  const DialogKind kind = request.kind;
  {
    std::lock_guard lock(mu_);
    dialog_requests_.push_back(std::move(request));
    // With no queued answer, the reply is an empty list.
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // A save dialog answers one path, which need not exist yet.
  if (kind == DialogKind::kSave && answer.size() > 1) answer.resize(1);
  for (const auto& p : answer) {
    // Each answered path is granted in the file-system scope: a save answer as a one-time saved
    // file, others as a folder grant when the path is a directory on disk, else as one file; grant
    // failures are ignored.
    if (kind == DialogKind::kSave) {
      (void)fs_scope().allow_saved(p);
    } else {
      (void)fs_scope().allow(p, std::filesystem::is_directory(p));
    }
  }
  reply.send(std::move(answer));
}

std::vector<DialogRequest> HeadlessShell::dialog_requests() const {
  std::lock_guard lock(mu_);
  return dialog_requests_;
}

}  // namespace platform
