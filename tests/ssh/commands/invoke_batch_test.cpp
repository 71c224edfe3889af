// A whole terminal session driven through `kavo-invoke --batch` as a script would drive
// it: JSON lines in on stdin, answers and channel messages out on stdout, against the
// real OpenSSH server that scripts/test.sh starts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/sshd_peer.hpp"
#include "support/sshd_session.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

using test_support::env;

// kavo-invoke --batch as a child with its stdin and stdout on pipes.
class BatchInvoke {
 public:
  explicit BatchInvoke(const fs::path& dir)
      : child_({KAVO_INVOKE_PATH, "--window", "tool-ssh", "--batch"}, test_support::environment_with_data_in(dir)) {}

  bool started() const { return child_.started(); }

  // Sends one call; answers its id.
  int call(const std::string& cmd, Json args) {
    const int id = next_id_++;
    child_.write(util::dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "tool-ssh"}}) +
                 "\n");
    return id;
  }
  void close_input() { child_.close_input(); }

  // The first line from index `from` on that `pred` accepts, reading more output for up
  // to kPatience; nullopt (with a failure naming `what`) when none came.
  std::optional<std::size_t> wait_for(const std::function<bool(const Json&)>& pred, const std::string& what,
                                      std::size_t from = 0) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) return i;
      }
      from = lines_.size();
      if (!read_more(deadline)) {
        ADD_FAILURE() << "no " << what << " within 20 s; the last lines: " << tail();
        return std::nullopt;
      }
    }
  }
  // The answer to call `id`; a failure when it is not {"ok": true}.
  std::optional<Json> answer(int id, const std::string& cmd) {
    auto i = wait_for([id](const Json& l) { return l.contains("id") && l["id"] == id; }, "answer to " + cmd);
    if (!i) return std::nullopt;
    if (lines_[*i]["ok"] != true) {
      ADD_FAILURE() << cmd << " failed: " << lines_[*i];
      return std::nullopt;
    }
    return lines_[*i]["value"];
  }
  const Json& line(std::size_t i) const { return lines_[i]; }

  // The exit status once stdout has ended and the child is gone; nullopt after kPatience.
  std::optional<int> wait_exit() {
    const auto deadline = Clock::now() + kPatience;
    while (read_more(deadline)) {
    }
    return child_.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }

 private:
  // False at the end of stdout or at the deadline.
  bool read_more(Clock::time_point deadline) {
    const std::string bytes =
        child_.read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (bytes.empty()) return false;
    partial_.append(bytes);
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
      Json parsed = Json::parse(partial_.substr(0, end), nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << partial_.substr(0, end);
      lines_.push_back(std::move(parsed));
    }
    return true;
  }
  std::string tail() const {
    std::string out;
    for (std::size_t i = lines_.size() > 5 ? lines_.size() - 5 : 0; i < lines_.size(); ++i) {
      out += "\n  " + lines_[i].dump().substr(0, 300);
    }
    return out;
  }

  test_support::ChildProcess child_;
  int next_id_ = 1;
  std::string partial_;
  std::vector<Json> lines_;
};

bool is_event(const Json& line, const std::string& kind) {
  return line.contains("channel") && line["channel"] == "term" && line["message"]["kind"] == kind;
}
bool is_state(const Json& line, const std::string& state) {
  return is_event(line, "state") && line["message"]["state"] == state;
}

TEST(SshInvokeBatch, ScriptedSessionEchoesAndCloses) {
  if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
  test_support::TempDir temp;
  const fs::path dir = temp.path();
  BatchInvoke invoke(dir);
  ASSERT_TRUE(invoke.started());
  const std::uint16_t port = test_support::sshd_port();

  const Json profile = test_support::sshd_profile("batch", port);
  auto saved = invoke.answer(invoke.call("ssh_save_connection", {{"connection", profile}}), "ssh_save_connection");
  ASSERT_TRUE(saved && saved->contains("id"));

  auto session = invoke.answer(invoke.call("ssh_connect", {{"connectionId", (*saved)["id"]},
                                                           {"temporarySecret", env("KAVO_TEST_SSH_PASSWORD")},
                                                           {"saveCredential", false},
                                                           {"cols", 100},
                                                           {"rows", 30},
                                                           {"eventChannel", {{"$channel", "term"}}}}),
                               "ssh_connect");
  ASSERT_TRUE(session && session->is_string());
  const std::string id = *session;

  // A fresh data folder knows no host: the session asks first.
  auto challenge = invoke.wait_for([](const Json& l) { return is_event(l, "host_challenge"); }, "host_challenge");
  ASSERT_TRUE(challenge);
  const Json question = invoke.line(*challenge)["message"]["challenge"];
  EXPECT_EQ(question["port"], port);
  ASSERT_TRUE(invoke.answer(
      invoke.call("ssh_decide_host_key", {{"challengeId", question["challenge_id"]}, {"decision", "once"}}),
      "ssh_decide_host_key"));
  auto connected = invoke.wait_for([](const Json& l) { return is_state(l, "connected"); }, "connected state");
  ASSERT_TRUE(connected);

  Json bytes = Json::array();
  for (unsigned char c : std::string("echo kavo-$((6*7))\n")) bytes.push_back(c);
  ASSERT_TRUE(invoke.answer(invoke.call("ssh_write", {{"sessionId", id}, {"bytes", bytes}}), "ssh_write"));

  // The typed line echoes back as "$((6*7))"; only the shell's answer holds "kavo-42".
  std::string text;
  std::size_t from = *connected + 1;
  std::vector<int> acks;
  while (text.find("kavo-42") == std::string::npos) {
    auto out = invoke.wait_for([](const Json& l) { return is_event(l, "output"); }, "output with kavo-42", from);
    ASSERT_TRUE(out) << "output so far: " << text;
    const Json& event = invoke.line(*out)["message"];
    EXPECT_EQ(event["session_id"], id);
    text += test_support::output_text(event);
    acks.push_back(invoke.call("ssh_ack_output", {{"sessionId", id}, {"sequence", event["sequence"]}}));
    from = *out + 1;
  }
  for (int ack : acks) EXPECT_TRUE(invoke.answer(ack, "ssh_ack_output"));

  ASSERT_TRUE(invoke.answer(invoke.call("ssh_disconnect", {{"sessionId", id}}), "ssh_disconnect"));
  EXPECT_TRUE(invoke.wait_for([](const Json& l) { return is_state(l, "closed"); }, "closed state", from));

  invoke.close_input();
  EXPECT_EQ(invoke.wait_exit(), std::optional<int>(0));
}

}  // namespace
