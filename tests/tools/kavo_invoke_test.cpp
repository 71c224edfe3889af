// kavo-invoke end to end: the real executable, as benchmarks and scripts use it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

// Exit code of the child, or -1 when it did not exit normally, plus everything it wrote to stdout.
struct Outcome {
  int status;
  std::string out;
};

class KavoInvoke : public testing::Test {
 protected:
  // Runs kavo-invoke with `args` (shell words) and `input` on stdin, in a fresh data
  // directory and away from any session bus: a fresh store would have it drop the
  // sign-in token it found in a real desktop keyring.
  Outcome invoke(const std::string& args, const std::string& input = "") {
    // The input goes into a file in the data directory and is redirected from there, so the
    // command line carries only args.
    test_support::write_file(dir_.path() / "stdin", input);
    const std::string dir = dir_.path().string();
    // Bus and display variables are removed, XDG_DATA_HOME points into the temp dir, and
    // KAVO_DB_PATH is set to empty. args is pasted in unquoted, so callers single-quote JSON
    // themselves. stderr is discarded, so out is stdout alone.
    std::string cmd = "cd '" + dir +
                      "' && env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + dir +
                      "/xdg' KAVO_DB_PATH= " + KAVO_INVOKE_PATH + " " + args + " < stdin 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    int status = ::pclose(pipe);
    // WEXITSTATUS only means something after a normal exit; a signal death maps to -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  test_support::TempDir dir_;
};

// Parses one JSON value per newline-terminated line. For "a\nb\n" the ends found are 1 and 3,
// giving "a" and "b", and then start reaches 4 and the loop stops.
std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    lines.push_back(Json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// levels opening brackets followed by as many closing ones: nested(3) is "[[[]]]", arrays three
// deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(KavoInvoke, SingleCallsAnswerOneLineWithTheirExitStatus) {
  struct Case {
    const char* args;
    int status;
    const char* out;
  };
  // Good calls exit 0 with one JSON line each. An unknown name (matching is case-sensitive) exits
  // 2 with a JSON error string. Unreadable args also exit 2, and for that case only the status is
  // checked.
  const Case kCases[] = {
      {"is_logged_in", 0, "false\n"},          {"is_logged_in '{}'", 0, "false\n"},
      {"pending_crash_report", 0, "null\n"},   {"Is_logged_in", 2, "\"command Is_logged_in not found\"\n"},
      {"is_logged_in 'not json'", 2, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    auto run = invoke(c.args);
    EXPECT_EQ(run.status, c.status);
    // A null out means the output is not compared.
    if (c.out) {
      EXPECT_EQ(run.out, c.out);
    }
  }
  // A command error: the error value and status 1.
  std::filesystem::create_directories(dir_.path() / "xdg/com.kavovelto.app");
  test_support::write_file(dir_.path() / "xdg/com.kavovelto.app/crash-report.json", "{broken");
  auto broken = invoke("pending_crash_report");
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(Json::parse(broken.out).is_string()) << broken.out;
}

TEST_F(KavoInvoke, ListsTheRegisteredCommandsInTableOrder) {
  // Each command is listed as its name plus a letter, one per line; the two crash-report commands
  // must be adjacent, with clear before pending.
  auto run = invoke("--list");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("clear_crash_report S\npending_crash_report S\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("is_logged_in S\n"), std::string::npos);
}

TEST_F(KavoInvoke, BatchAnswersEveryCallThenExits) {
  // Four lines go in: a good call, an unknown command, a close_window control line, and a call
  // made from the closed window. Only the three lines with ids answer, each echoing its id as
  // given, number or text; the close line writes nothing.
  auto run = invoke("--batch", R"({"id":1,"cmd":"is_logged_in"})"
                               "\n"
                               R"({"id":"two","cmd":"nope","args":{}})"
                               "\n"
                               R"({"close_window":"tool-ssh"})"
                               "\n"
                               R"({"id":3,"cmd":"pending_crash_report","window":"tool-ssh"})"
                               "\n");
  EXPECT_EQ(run.status, 0);
  auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0].dump(), R"({"id":1,"ok":true,"value":false})");
  EXPECT_EQ(lines[1].dump(), R"({"id":"two","ok":false,"value":"command nope not found"})");
  // The call made as tool-ssh after its close still runs and answers null.
  EXPECT_EQ(lines[2].dump(), R"({"id":3,"ok":true,"value":null})");
}

// Such a line used to end the whole run, losing the requests queued after it.
TEST_F(KavoInvoke, BatchAnswersRequestsWithANonTextNameOrWindowAndGoesOn) {
  // A cmd that is a number or null, or a window that is an array, gets an error answer naming the
  // field. The next request still runs, and the exit code stays 0.
  auto run = invoke("--batch", R"({"id":1,"cmd":5})"
                               "\n"
                               R"({"id":"w","cmd":"is_logged_in","window":["tool-ssh"]})"
                               "\n"
                               R"({"cmd":null})"
                               "\n"
                               R"({"id":2,"cmd":"is_logged_in"})"
                               "\n");
  EXPECT_EQ(run.status, 0);
  auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].dump(), R"({"id":1,"ok":false,"value":"invalid request line: cmd is not a text"})");
  EXPECT_EQ(lines[1].dump(), R"({"id":"w","ok":false,"value":"invalid request line: window is not a text"})");
  // When the line has no id, the answer carries a null id.
  EXPECT_EQ(lines[2].dump(), R"({"id":null,"ok":false,"value":"invalid request line: cmd is not a text"})");
  EXPECT_EQ(lines[3].dump(), R"({"id":2,"ok":true,"value":false})");
}

// A number out of range makes a line unreadable as a whole; its answer still names it.
TEST_F(KavoInvoke, BatchLinesThatDoNotReadKeepTheirId) {
  // 1e400 is beyond a double's range, so the whole line fails to parse. The id is still recovered,
  // whether it comes before or after the bad number, even with a brace inside a string. An id that
  // itself overflows comes back null.
  auto run = invoke("--batch", R"({"id":7,"cmd":"is_logged_in","args":{"n":1e400}})"
                               "\n"
                               R"({"cmd":"is_logged_in","args":{"n":[-1e400,"}"]},"id":"late"})"
                               "\n"
                               R"({"id":1e400,"cmd":"is_logged_in"})"
                               "\n"
                               R"({"id":8,"cmd":"is_logged_in"})"
                               "\n");
  EXPECT_EQ(run.status, 0);
  auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].dump(), R"({"id":7,"ok":false,"value":"invalid request line"})");
  EXPECT_EQ(lines[1].dump(), R"({"id":"late","ok":false,"value":"invalid request line"})");
  EXPECT_EQ(lines[2].dump(), R"({"id":null,"ok":false,"value":"invalid request line"})");
  EXPECT_EQ(lines[3].dump(), R"({"id":8,"ok":true,"value":false})");
}

// A request nested 60,000 deep used to overflow the stack while its arguments were copied.
TEST_F(KavoInvoke, RequestsNestedTooDeepAreRefusedAndTheRestRun) {
  // The 512-level limit is applied while reading args. In batch mode the deep request gets an
  // error answer and the run continues with status 0.
  const std::string refusal = "invalid args for command `save_api_workspace`: nested deeper than 512 levels";
  auto batch = invoke("--batch", R"({"id":1,"cmd":"save_api_workspace","args":{"workspace":)" + nested(60000) + "}}\n" +
                                     R"({"id":2,"cmd":"is_logged_in"})" + "\n");
  EXPECT_EQ(batch.status, 0);
  auto lines = json_lines(batch.out);
  ASSERT_EQ(lines.size(), 2u) << batch.out;
  EXPECT_EQ(lines[0], (Json{{"id", 1}, {"ok", false}, {"value", refusal}}));
  EXPECT_EQ(lines[1], (Json{{"id", 2}, {"ok", true}, {"value", false}}));

  // A single call with the same args exits 2, like other unreadable args, and prints the same
  // refusal as one JSON string.
  auto single = invoke("save_api_workspace '{\"workspace\":" + nested(60000) + "}'");
  EXPECT_EQ(single.status, 2);
  EXPECT_EQ(single.out, Json(refusal).dump() + "\n");
}

}  // namespace
