#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/keychain_secret_service.hpp"

namespace test_support {

using Clock = std::chrono::steady_clock;

// Filled by the responder on whatever thread answers; it outlives a call that timed out.
struct PendingCall::Slot {
  std::mutex mu;
  std::optional<Answer> answer;  // Guarded by mu.
  // The shell whose main queue a waiter sleeps on, while one does: the answer wakes it.
  platform::HeadlessShell* waiter = nullptr;  // Guarded by mu.
};

PendingCall::PendingCall(std::shared_ptr<Slot> slot, platform::HeadlessShell& shell, std::string what)
    : slot_(std::move(slot)), shell_(&shell), what_(std::move(what)) {}

bool PendingCall::ready() const {
  std::lock_guard lock(slot_->mu);
  return slot_->answer.has_value();
}

Answer PendingCall::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  {
    std::lock_guard lock(slot_->mu);
    slot_->waiter = shell_;
  }
  auto take = [&]() -> std::optional<Answer> {
    std::lock_guard lock(slot_->mu);
    if (!slot_->answer) return std::nullopt;
    slot_->waiter = nullptr;
    return std::move(*slot_->answer);
  };
  for (;;) {
    // Window work the command posted runs here, as it would on the desktop's main thread.
    shell_->drain_main();
    if (auto out = take()) {
      shell_->drain_main();  // what the command posted without waiting for it
      return std::move(*out);
    }
    if (Clock::now() >= deadline) {
      {
        std::lock_guard lock(slot_->mu);
        slot_->waiter = nullptr;
      }
      const std::string text = "no answer within " + std::to_string(timeout.count()) + " ms";
      ADD_FAILURE() << what_ << ": " << text;
      return Answer{lib::Outcome::kError, util::Json(text)};
    }
    // Sleeps until window work is posted or the answer wakes it: a waiting test (or
    // benchmark) costs no CPU of its own.
    shell_->wait_main(deadline);
  }
}

PendingCall start_call(lib::Dispatcher& dispatcher, platform::HeadlessShell& shell, const std::string& window,
                       const std::string& command, util::Json args, bool as_text) {
  auto slot = std::make_shared<PendingCall::Slot>();
  auto respond = [slot](lib::Outcome outcome, util::Json value) {
    platform::HeadlessShell* waiter = nullptr;
    {
      std::lock_guard lock(slot->mu);
      slot->answer = Answer{outcome, std::move(value)};
      waiter = slot->waiter;
    }
    // Woken once the slot is unlocked: a waiter woken under the lock (the scheduler may
    // run it at once, on this very processor) would find the slot still locked and go
    // to sleep a second time. The shell is still there: TestApp and the dispatcher
    // tests stop the runtime that answers before their shell goes.
    if (waiter) waiter->wake_main();
  };
  lib::TextResponder respond_text;
  if (as_text) {
    respond_text = [slot](lib::Outcome outcome, std::string text) {
      std::lock_guard lock(slot->mu);
      slot->answer = Answer{outcome, nullptr, std::move(text)};
      if (slot->waiter) slot->waiter->wake_main();
    };
  }
  if (!dispatcher.dispatch(lib::Invocation{command, std::move(args), window, respond, respond_text})) {
    respond(lib::Outcome::kRejected, util::Json(lib::not_found_text(command)));
  }
  return PendingCall(slot, shell, "`" + command + "` from window `" + window + "`");
}

std::shared_ptr<platform::MemoryKeychain> memory_keychain() { return std::make_shared<platform::MemoryKeychain>(); }

std::shared_ptr<platform::Keychain> secret_service_keychain() { return platform::make_default_keychain(); }

TestApp::TestApp(std::shared_ptr<platform::Keychain> keychain, TestAppOptions options) {
  if (dir_.path().empty()) throw std::runtime_error("no temporary folder for the application");
  shell_.set_data_dir(data_dir());
  for (const auto& window : options.windows) shell_.open_window(window);
  shell_.set_event_sink([this](std::string_view event, const util::Json& payload) {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
  });
  shell_.set_channel_sink([this](const std::string&, const std::string& channel, const util::Json& message) {
    {
      std::lock_guard lock(mu_);
      channels_[channel].list.push_back(message);
    }
    cv_.notify_all();
  });
  if (!options.text_channels.empty()) {
    shell_.set_channel_text_sink([this, text_channels = options.text_channels](
                                     const std::string&, const std::string& channel, const std::string& message) {
      {
        std::lock_guard lock(mu_);
        if (text_channels.contains(channel)) {
          channels_[channel].texts.push_back(message);
        } else {
          channels_[channel].list.push_back(util::Json::parse(message));
        }
      }
      cv_.notify_all();
    });
  }

  app::Options built;
  built.workers = options.workers;
  // Named outright, so that KAVO_DB_PATH in the environment cannot send it elsewhere.
  built.database_path = (data_dir() / "kavo-velto.db").string();
  built.state.keychain = std::move(keychain);
  built.state.account_base_url = options.account_server;
  if (options.ssh_keepalive) built.state.ssh_keepalive = *options.ssh_keepalive;
  if (options.ssh_auth_timeout) built.state.ssh_auth_timeout = *options.ssh_auth_timeout;
  built.state.capture_upstream_trust_pem = options.capture_upstream_trust_pem;
  built.state.clock = options.clock;
  built.state.capture_limits = options.capture_limits;
  app_ = std::make_unique<app::App>(shell_, std::move(built));
  if (auto ready = app_->setup(); !ready) {
    ADD_FAILURE() << "the application did not set up: " << ready.error();
    throw std::runtime_error("set-up failed: " + ready.error());
  }
}

TestApp::~TestApp() {
  // Tasks still running end before the logs and the folder go.
  if (app_) app_->runtime().shutdown();
  app_.reset();
}

Answer TestApp::call(const std::string& window, const std::string& command, util::Json args,
                     std::chrono::milliseconds timeout) {
  return start(window, command, std::move(args)).wait(timeout);
}

Answer TestApp::call_text(const std::string& window, const std::string& command, util::Json args,
                          std::chrono::milliseconds timeout) {
  return start_call(app_->dispatcher(), shell_, window, command, std::move(args), true).wait(timeout);
}

PendingCall TestApp::start(const std::string& window, const std::string& command, util::Json args) {
  return start_call(app_->dispatcher(), shell_, window, command, std::move(args));
}

std::vector<util::Json> TestApp::events(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<util::Json> out;
  for (const auto& [event, payload] : events_) {
    if (event == name) out.push_back(payload);
  }
  return out;
}

std::vector<util::Json> TestApp::messages(const std::string& channel) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return {};
  return {it->second.list.begin(), it->second.list.end()};
}

std::optional<util::Json> TestApp::message(const std::string& channel, std::size_t index) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end() || index < it->second.taken || index - it->second.taken >= it->second.list.size()) {
    return std::nullopt;
  }
  return it->second.list[index - it->second.taken];
}

std::optional<std::size_t> TestApp::wait_message(const std::string& channel,
                                                 const std::function<bool(const util::Json&)>& pred, std::size_t from,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::size_t next = from;
  for (;;) {
    auto& log = channels_[channel];
    for (next = std::max(next, log.taken); next < log.taken + log.list.size(); ++next) {
      if (pred(log.list[next - log.taken])) return next;
    }
    if (Clock::now() >= deadline) break;
    // Not blocking the main queue: commands may post window work while the test waits.
    lock.unlock();
    shell_.drain_main();
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return log.taken + log.list.size() > next; });
  }
  const auto& log = channels_[channel];
  ADD_FAILURE() << "no such message on channel `" << channel << "` from index " << from << " within " << timeout.count()
                << " ms; it holds: " << util::Json(std::vector<util::Json>(log.list.begin(), log.list.end())).dump();
  return std::nullopt;
}

std::optional<util::Json> TestApp::take_message(const std::string& channel, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    auto& log = channels_[channel];
    if (!log.list.empty()) {
      util::Json out = std::move(log.list.front());
      log.list.pop_front();
      ++log.taken;
      return out;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    lock.unlock();
    shell_.drain_main();
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !log.list.empty(); });
  }
}

std::optional<std::string> TestApp::take_text(const std::string& channel, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    auto& log = channels_[channel];
    if (!log.texts.empty()) {
      std::string out = std::move(log.texts.front());
      log.texts.pop_front();
      return out;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    lock.unlock();
    shell_.drain_main();
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !log.texts.empty(); });
  }
}

}  // namespace test_support
