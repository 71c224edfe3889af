#pragma once
// A state, a dispatcher with the account, feedback and store commands, a headless shell
// that records "account-updated", an in-memory keychain and a stand-in account server:
// what the account tests drive commands against.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "account/commands.hpp"
#include "lib/dispatcher.hpp"
#include "platform/headless_shell.hpp"
#include "platform/keychain_memory.hpp"
#include "state/app_state.hpp"
#include "store_updates/commands.hpp"
#include "support/account_server.hpp"

namespace account_test {

using util::Json;

struct Answer {
  lib::Outcome outcome;
  Json value;
  bool ok() const { return outcome == lib::Outcome::kOk; }
};

class Harness {
 public:
  Harness() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kavo-account-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    shell.set_data_dir(dir_);
    shell.set_event_sink([this](std::string_view event, const Json& payload) {
      if (event != "account-updated") return;
      std::lock_guard lock(mu_);
      events_.push_back(payload);
    });
    state = state::AppState::new_in((dir_ / "kavo-velto.db").string(), dir_, keychain);
    state->client.lock_or_panic()->base_url = server.base_url();
    dispatcher = std::make_unique<lib::Dispatcher>(*state, shell, runtime);
    account::register_commands(*dispatcher);
    store_updates::register_commands(*dispatcher);
  }
  ~Harness() {
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::future<Answer> start(const std::string& command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    bool known = dispatcher->dispatch(lib::Invocation{
        command, std::move(args), "main",
        [promise](lib::Outcome outcome, Json value) { promise->set_value(Answer{outcome, std::move(value)}); }});
    if (!known) promise->set_value(Answer{lib::Outcome::kRejected, Json("not found")});
    return future;
  }
  Answer call(const std::string& command, Json args = Json::object()) { return start(command, std::move(args)).get(); }

  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::optional<std::string> meta(const std::string& key) {
    return *state->store.lock_or_panic()->get_meta(key);
  }
  void set_meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(state->store.lock_or_panic()->set_meta(key, value));
  }
  std::optional<std::string> stored_token() {
    return *keychain->read(account::kTokenService, account::kTokenAccount);
  }
  std::optional<std::string> client_token() { return state->client.lock_or_panic()->token; }

  // A session as an earlier sign-in leaves it: token in keychain and client, user id.
  void signed_in_as(std::int64_t user_id) {
    std::string token = server.issue_token(user_id);
    ASSERT_TRUE(keychain->write(account::kTokenService, account::kTokenAccount, token));
    state->client.lock_or_panic()->token = token;
    set_meta("account_user_id", std::to_string(user_id));
  }

  test_support::AccountServer server;
  platform::HeadlessShell shell;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::unique_ptr<state::AppState> state;
  platform::Runtime runtime{2, 8};
  std::unique_ptr<lib::Dispatcher> dispatcher;

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<Json> events_;
};

}  // namespace account_test
