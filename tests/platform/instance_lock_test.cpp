// One running instance per data folder: the lock, the hand-over of a second start, and
// kavo-invoke refusing to run beside an instance (two writers of one folder lose saves).

#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;

TEST(InstanceLock, OneHolderPerFolderAndASecondStartHandsOver) {
  test_support::TempDir dir;
  auto first = platform::InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  auto second = platform::InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "a second claim on the same folder";

  std::mutex mu;
  std::vector<std::string> requests;
  {
    auto door = platform::HandOverListener::start(dir.path(), [&](std::string_view request) {
      std::lock_guard lock(mu);
      requests.emplace_back(request);
    });
    ASSERT_TRUE(door) << door.error();
    ASSERT_TRUE(platform::hand_over(dir.path(), platform::kShowMainWindow));
    ASSERT_TRUE(platform::hand_over(dir.path(), platform::kShowMainWindow));
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"show", "show"}));
  EXPECT_FALSE(fs::exists(platform::hand_over_socket(dir.path()))) << "the listener removes its socket";

  first->reset();
  auto again = platform::InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again) << "the folder is free once its holder is gone";
}

// Reads answer lines of a kavo-invoke --batch child until `count` have come.
std::vector<Json> read_answers(test_support::ChildProcess& child, std::size_t count) {
  std::vector<Json> answers;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answers.size() < count && std::chrono::steady_clock::now() < deadline) {
    pending += child.read_some(1s);
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      answers.push_back(Json::parse(pending.substr(0, end)));
      pending.erase(0, end + 1);
    }
  }
  return answers;
}

TEST(InstanceLock, KavoInvokeRefusesAFolderInUseAndNoSaveIsLost) {
  test_support::TempDir dir;
  const auto env = test_support::environment_with_data_in(dir.path().string());
  test_support::ChildProcess first({KAVO_INVOKE_PATH, "--batch"}, env);
  ASSERT_TRUE(first.started());
  constexpr int kSaves = 50;
  for (int i = 0; i < kSaves; ++i) {
    Json profile = {{"id", util::Uuid::v4().to_string()},
                    {"name", "web-" + std::to_string(i)},
                    {"host", "example.org"},
                    {"port", 22u},
                    {"username", "deploy"},
                    {"auth", "password"},
                    {"credential_saved", false},
                    {"connect_timeout_ms", 15000u}};
    first.write(util::dump_compact(Json{{"id", i}, {"cmd", "ssh_save_connection"}, {"args", {{"connection", profile}}}}) +
                "\n");
  }
  // While the first runs, a second start on the same folder saves nothing and ends.
  {
    test_support::ChildProcess second({KAVO_INVOKE_PATH, "--batch"}, env);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(60s), 75);
  }
  auto saved = read_answers(first, kSaves);
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(kSaves));
  for (const auto& answer : saved) EXPECT_EQ(answer["ok"], true) << answer.dump();
  first.close_input();
  ASSERT_EQ(first.wait_exit(60s), 0);

  // The folder is free again once the first has ended, and every save is there.
  test_support::ChildProcess after({KAVO_INVOKE_PATH, "ssh_list_connections"}, env);
  ASSERT_TRUE(after.started());
  auto listed = read_answers(after, 1);
  ASSERT_EQ(after.wait_exit(60s), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].size(), static_cast<std::size_t>(kSaves)) << listed[0].dump().substr(0, 300);
}

}  // namespace
