#include "platform/headless_shell.hpp"

namespace platform {

// Delivers only while the window that created it is the same window (not closed, not
// closed and opened again).
class HeadlessShell::WindowChannel : public Channel {
 public:
  WindowChannel(HeadlessShell& shell, std::string window, std::uint64_t generation, std::string name)
      : shell_(shell), window_(std::move(window)), generation_(generation), name_(std::move(name)) {}

  bool send(const util::Json& message) override {
    ChannelSink sink;
    {
      std::lock_guard lock(shell_.mu_);
      auto it = shell_.windows_.find(window_);
      if (it == shell_.windows_.end() || it->second != generation_) return false;
      sink = shell_.channel_sink_;
      // Sending under the lock keeps the messages of one channel in order.
      if (sink) sink(window_, name_, message);
    }
    return true;
  }

 private:
  HeadlessShell& shell_;
  std::string window_;
  std::uint64_t generation_;
  std::string name_;
};

HeadlessShell::HeadlessShell() { windows_.emplace("main", ++generation_); }

void HeadlessShell::set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  data_dir_ = std::move(dir);
}

util::Result<std::filesystem::path> HeadlessShell::app_local_data_dir() const {
  {
    std::lock_guard lock(mu_);
    if (data_dir_) return *data_dir_;
  }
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

void HeadlessShell::emit(std::string_view event, const util::Json& payload) {
  std::lock_guard lock(mu_);
  if (event_sink_) event_sink_(event, payload);
}

ChannelPtr HeadlessShell::channel(std::string_view window, const util::Json& arg) {
  if (!arg.is_object() || arg.size() != 1) return nullptr;
  auto name = arg.find("$channel");
  if (name == arg.end() || !name->is_string()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  std::uint64_t generation = it == windows_.end() ? 0 : it->second;
  return std::make_shared<WindowChannel>(*this, std::string(window), generation, name->get<std::string>());
}

void HeadlessShell::post_main(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
  }
  cv_.notify_one();
}

void HeadlessShell::run_main_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;  // quit, and nothing left to run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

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

void HeadlessShell::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::open_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.insert_or_assign(label, ++generation_);
}

bool HeadlessShell::close_window(const std::string& label) {
  std::lock_guard lock(mu_);
  return windows_.erase(label) > 0;
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

}  // namespace platform
