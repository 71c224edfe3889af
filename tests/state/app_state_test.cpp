/*
 * Tests the application state's per-window SSH owners and its startup against a local database,
 * with an in-memory keychain in place of the system one. The owner test checks that concurrent
 * first requests for one label share one id, that distinct labels get distinct ids, and that
 * releasing a label hands its owner back once, after which a new request makes a new id.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/keychain_memory.hpp"
#include "support/temp_dir.hpp"

namespace {

// The in-memory keychain: a run on a desktop must not touch the user's secrets.
state::Options memory_keychain() { return {.keychain = std::make_shared<platform::MemoryKeychain>()}; }

TEST(SshOwners, OneIdPerLabelUntilReleased) {
  test_support::TempDir dir;
  auto state = state::AppState::new_in(":memory:", dir.path(), memory_keychain());

  // Racing first requests from one new window agree on one id.
  std::vector<ssh::known_hosts::HostOwner> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Eight threads ask at once; all must get the same owner, so the lookup and the creation of a
    // new id must act as one step.
    threads.emplace_back([&, i] { seen[i] = state->ssh_owner_for_window("tool-ssh"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& owner : seen) EXPECT_EQ(owner, seen[0]);

  auto other = state->ssh_owner_for_window("main");
  EXPECT_NE(other.window_id, seen[0].window_id);

  // Releasing a label that was never requested finds nothing.
  EXPECT_EQ(state->release_ssh_owner("never-used"), std::nullopt);
  auto released = state->release_ssh_owner("tool-ssh");
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, seen[0]);
  auto again = state->ssh_owner_for_window("tool-ssh");
  EXPECT_NE(again, seen[0]) << "a reused label gets a new id";
  // Release returns the current owner, and a second release of the same label finds nothing.
  EXPECT_EQ(state->release_ssh_owner("tool-ssh"), again);
  EXPECT_EQ(state->release_ssh_owner("tool-ssh"), std::nullopt);
}

TEST(AppState, StartsSignedOutAndFailsHardWithoutItsStore) {
  test_support::TempDir dir;
  auto state = state::AppState::new_in((dir.path() / "k.db").string(), dir.path(), memory_keychain());
  EXPECT_FALSE(state->is_logged_in());
  // A database in a missing directory must end the process with a message matching "open local db"
  // rather than return a state.
  EXPECT_DEATH(state::AppState::new_in((dir.path() / "missing" / "k.db").string(), dir.path(), memory_keychain()),
               "open local db");
}

}  // namespace
