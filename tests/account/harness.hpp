#pragma once
// An application with an in-memory keychain whose account client talks to a stand-in
// account server: what the account tests drive commands against, from the main window.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/records.hpp"
#include "platform/keychain_memory.hpp"
#include "state/app_state.hpp"
#include "support/account_server.hpp"
#include "support/test_app.hpp"

namespace account_test {

using test_support::Answer;
using util::Json;

class Harness {
 public:
  test_support::PendingCall start(const std::string& command, Json args = Json::object()) {
    return app.start("main", command, std::move(args));
  }
  Answer call(const std::string& command, Json args = Json::object()) {
    return app.call("main", command, std::move(args));
  }

  // The "account-updated" payloads so far.
  std::vector<Json> events() { return app.events("account-updated"); }

  std::optional<std::string> meta(const std::string& key) { return *state->store.lock_or_panic()->get_meta(key); }
  void set_meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(state->store.lock_or_panic()->set_meta(key, value));
  }
  std::optional<std::string> stored_token() { return *keychain->read(account::kTokenService, account::kTokenAccount); }
  std::optional<std::string> client_token() { return state->client.lock_or_panic()->token; }

  // A session as an earlier sign-in leaves it: token in keychain and client, user id.
  void signed_in_as(std::int64_t user_id) {
    std::string token = server.issue_token(user_id);
    ASSERT_TRUE(keychain->write(account::kTokenService, account::kTokenAccount, token));
    state->client.lock_or_panic()->token = token;
    set_meta("account_user_id", std::to_string(user_id));
  }

  test_support::AccountServer server;
  std::shared_ptr<platform::MemoryKeychain> keychain = test_support::memory_keychain();
  test_support::TestApp app{keychain, {.account_server = server.base_url()}};
  state::AppState* const state = &app.state();
};

}  // namespace account_test
