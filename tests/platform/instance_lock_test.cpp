// One running instance per data folder: the lock, the hand-over of a second start, and
// kavo-invoke refusing to run beside an instance (two writers of one folder lose saves).

#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

// try_acquire answers a result holding either an error or a lock handle. The outer check means the
// attempt itself worked. The inner check means the folder was actually claimed. A busy folder is
// therefore a successful result that holds an empty handle.
TEST(InstanceLock, OneHolderPerFolderAndASecondStartHandsOver) {
  test_support::TempDir dir;
  auto first = platform::InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  auto second = platform::InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "a second claim on the same folder";

  // The handler touches requests only under mu, and the vector is read only after the block below
  // has destroyed the listener.
  std::mutex mu;
  std::vector<std::string> requests;
  {
    // The listener lives only for this block. Both hand-overs must have reached the handler as
    // "show" by the time it is destroyed, and destroying it must remove the socket file checked
    // below.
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

  // Dropping the first handle gives up the folder, and the fresh claim that follows proves it.
  first->reset();
  auto again = platform::InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again) << "the folder is free once its holder is gone";
}

// Runs `script` under sh in `dir`; answers its standard output.
std::string run_script(const fs::path& dir, const std::string& script) {
  test_support::write_file(dir / "script.sh", script);
  // The folder is single-quoted for the shell and made the working directory, so the script's
  // relative names (in, saves, first.out, xdg, kavo.db) resolve inside it. Only standard output
  // comes back through the pipe.
  const std::string command = "cd '" + dir.string() + "' && sh script.sh";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(InstanceLock, KavoInvokeRefusesAFolderInUseAndNoSaveIsLost) {
  test_support::TempDir dir;
  // The script's wait loop compares against a literal 50, so changing this count means changing
  // that number too.
  constexpr int kSaves = 50;
  std::string saves;
  for (int i = 0; i < kSaves; ++i) {
    // A fresh v4 id for each profile keeps the saves distinct connections, so the final listing
    // should hold all 50.
    Json profile = {{"id", util::Uuid::v4().to_string()},
                    {"name", "web-" + std::to_string(i)},
                    {"host", "example.org"},
                    {"port", 22u},
                    {"username", "deploy"},
                    {"auth", "password"},
                    {"credential_saved", false},
                    {"connect_timeout_ms", 15000u}};
    // Each save is one compact JSON request per line, with ids 0 to 49. The whole file is fed to
    // the first invoke through the fifo.
    saves += util::dump_compact(Json{{"id", i}, {"cmd", "ssh_save_connection"}, {"args", {{"connection", profile}}}}) + "\n";
  }
  test_support::write_file(dir.path() / "saves", saves);
  // The first holds its input open (a fifo) until the second has tried the same folder;
  // every wait is bounded.
  const std::string invoke = std::string("env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME=\"$PWD/xdg\" KAVO_DB_PATH=\"$PWD/kavo.db\" ") +
                             KAVO_INVOKE_PATH;
  // The fifo's writer end is held open on fd 3, so the first invoke keeps reading after cat. The
  // loop waits at most 600 × 0.1 s for 50 answer lines. Then the second invoke tries the folder.
  // Closing fd 3 ends the first's input, so wait can collect its status before the listing runs.
  const std::string out = run_script(dir.path(), "mkfifo in\n" + invoke +
                                                      " --batch < in > first.out 2>/dev/null &\n"
                                                      "first=$!\n"
                                                      "exec 3>in\n"
                                                      "cat saves >&3\n"
                                                      "n=0\n"
                                                      "while [ \"$(wc -l < first.out)\" -lt 50 ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n" +
                                                      invoke +
                                                      " --batch < /dev/null > second.out 2>/dev/null\n"
                                                      "echo \"second $?\"\n"
                                                      "exec 3>&-\n"
                                                      "wait $first\n"
                                                      "echo \"first $?\"\n" +
                                                      invoke + " ssh_list_connections 2>/dev/null\n");
  std::vector<std::string> lines;
  // Splits on newlines. A final newline adds no empty line, so "a", newline, "b", newline gives
  // two lines, not three.
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  // The three lines are the second's status, the first's status, then the one-line listing.
  ASSERT_EQ(lines.size(), 3u) << out.substr(0, 500);
  EXPECT_EQ(lines[0], "second 75") << "a second start on a folder in use is refused";
  EXPECT_EQ(lines[1], "first 0");
  // Every save of the first was acknowledged and is there once it has ended.
  std::ifstream first_out(dir.path() / "first.out");
  int acknowledged = 0;
  // A line counts as acknowledged only when its ok field is true.
  for (std::string line; std::getline(first_out, line);) acknowledged += Json::parse(line)["ok"] == true;
  EXPECT_EQ(acknowledged, kSaves);
  EXPECT_EQ(Json::parse(lines[2]).size(), static_cast<std::size_t>(kSaves)) << lines[2].substr(0, 300);
}

}  // namespace
