// The updater's shell calls end to end: `kavo-invoke --batch` against a local update
// server, as the interface's page tests drive it.

#include "updater/plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/account_server.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "updater/signing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::Reply;
using util::Json;

// A version above any this program will have.
constexpr char kOffered[] = "99.0.0";

// Fixture: a scripted local update server, a temp dir holding the replaceable program, a fresh
// signing key, and an update archive that is the gzip of /bin/false. SetUp puts /bin/true at
// target, so a finished install shows in the file's bytes.
struct UpdaterPluginTest : testing::Test {
  test_support::AccountServer server;
  test_support::TempDir dir;
  test_support::KeyPair key;
  fs::path target;
  std::string new_program = read_file("/bin/false");
  std::string archive = test_support::gzip(new_program);

  void SetUp() override {
    fs::create_directory(dir.path() / "bin");
    target = dir.path() / "bin" / "kavo-velto";
    fs::copy_file("/bin/true", target);
  }

  // Serves a manifest offering kOffered, with notes, a url pointing back at this server and a
  // signature over the exact archive bytes, then serves the archive at that url.
  void serve_signed_update() {
    server.script("GET", "/updates/latest.json",
                  Reply::json(200, Json{{"version", kOffered},
                                        {"notes", "Faster start-up"},
                                        {"pub_date", "2026-12-01T00:00:00Z"},
                                        {"url", server.base_url() + "/dl/kavo-velto.gz"},
                                        {"signature", key.sign(archive)}}));
    Reply file;
    file.body = archive;
    file.headers.emplace_back("Content-Type", "application/gzip");
    // Slow enough that a call that did not wait for the install would overlap it.
    file.body_stall = 300ms;
    server.script("GET", "/dl/kavo-velto.gz", file);
  }

  // Runs kavo-invoke --batch with `options` and `requests`, until it has answered
  // everything and exited; its output lines.
  std::vector<Json> batch(std::vector<std::string> options, const std::vector<Json>& requests) {
    // Every run names this server; options adds a key and target, or nothing.
    std::vector<std::string> argv = {KAVO_INVOKE_PATH, "--batch", "--update-server", server.base_url()};
    argv.insert(argv.end(), options.begin(), options.end());
    // The child gets data and database paths inside the temp dir, plus PATH when the test process
    // has one.
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir.path() / "xdg").string(),
                                    "KAVO_DB_PATH=" + (dir.path() / "kavo.db").string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    test_support::ChildProcess child(argv, env);
    EXPECT_TRUE(child.started());
    std::string input;
    // All requests are written as compact lines, then stdin is closed to mark the end of the
    // batch.
    for (const auto& r : requests) input += util::dump_compact(r) + "\n";
    child.write(input);
    child.close_input();
    std::string out;
    // Reads until a read returns nothing or the 30-second overall deadline passes; each read waits
    // only for the time still left.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string bytes = child.read_some(left);
      if (bytes.empty()) break;
      out += bytes;
    }
    // The runner must exit 0 within 5 seconds; its output is printed on failure.
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0)) << out;
    std::vector<Json> lines;
    // Only newline-terminated text is parsed, and the parse does not throw, so an unreadable line
    // becomes a discarded value instead of ending the test.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(Json::parse(out.substr(at, end - at), nullptr, false));
    }
    return lines;
  }
};

// Builds one batch request line; args default to an empty object.
Json call(int id, std::string_view cmd, Json args = Json::object()) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}
// An args object whose events field is a channel reference; the events a call emits come back as
// output lines tagged with that channel name.
Json events(const char* name) { return Json{{"events", {{"$channel", name}}}}; }

// The answer line to call `id`; null when there is none.
Json answer_to(const std::vector<Json>& lines, int id) {
  for (const auto& l : lines) {
    // Lines without an id, such as channel events, are skipped, and the first match wins.
    if (l.contains("id") && l["id"] == id) return l;
  }
  return nullptr;
}

TEST_F(UpdaterPluginTest, CheckAnswersWhatTheServerOffers) {
  Reply no_content;
  no_content.status = 204;
  // The answer to a newer manifest holds version and current_version, with notes and pub_date null
  // when the manifest leaves them out; url and signature are not echoed.
  const Json offered = {
      {"version", kOffered}, {"notes", nullptr}, {"pub_date", nullptr}, {"current_version", KAVO_APP_VERSION}};
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    Json want;  // the value, or (for an error) the start of its text
  };
  const Case kCases[] = {
      {"newer version",
       Reply::json(200, Json{{"version", kOffered}, {"url", "https://cdn.example/a.gz"}, {"signature", "c2ln"}}), true,
       offered},
      {"nothing to offer", no_content, true, nullptr},
      {"server error", Reply::text(500, "down"), false, "update check failed: 500"},
  };
  // Each case replaces the script and starts a fresh runner, so nothing carries over between
  // cases.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.clear_scripts();
    server.script("GET", "/updates/latest.json", c.reply);
    auto lines = batch({}, {call(1, updater::kCheckCall)});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["ok"], c.ok) << lines[0];
    if (c.ok) {
      EXPECT_EQ(lines[0]["value"], c.want);
    } else {
      ASSERT_TRUE(lines[0]["value"].is_string()) << lines[0];
      // Errors are compared by prefix only, up to the status code.
      EXPECT_TRUE(lines[0]["value"].get<std::string>().starts_with(c.want.get<std::string>())) << lines[0];
    }
  }
}

// Calls arrive back to back; the queue makes them run one at a time, in order.
TEST_F(UpdaterPluginTest, InstallReportsItsDownloadAndCallsDoNotOverlap) {
  serve_signed_update();
  auto lines = batch({"--update-key", key.public_b64(), "--update-target", target.string()},
                     {
                         call(1, updater::kInstallCall, events("early")),  // nothing checked yet
                         call(2, updater::kCheckCall), call(3, updater::kInstallCall, events("a")),
                         call(4, updater::kRestartCall),               // install 3 still pending
                         call(5, updater::kInstallCall, events("b")),  // the offer went to install 3
                         call(6, updater::kCheckCall),                 // the installed version is current now
                         call(7, updater::kInstallCall),               // no channel
                     });
  // Refusal text for an install with no pending offer, expected for calls 1 and 5.
  const std::string nothing(updater::kNothingToInstallText);
  EXPECT_EQ(answer_to(lines, 1), Json({{"id", 1}, {"ok", false}, {"value", nothing}}));
  EXPECT_EQ(answer_to(lines, 2)["value"]["version"], kOffered);
  EXPECT_EQ(answer_to(lines, 2)["value"]["notes"], "Faster start-up");
  EXPECT_EQ(answer_to(lines, 3), Json({{"id", 3}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(answer_to(lines, 4), Json({{"id", 4}, {"ok", false}, {"value", updater::kRestartWhileInstallingText}}));
  EXPECT_EQ(answer_to(lines, 5), Json({{"id", 5}, {"ok", false}, {"value", nothing}}));
  EXPECT_EQ(answer_to(lines, 6), Json({{"id", 6}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(answer_to(lines, 7),
            Json({{"id", 7},
                  {"ok", false},
                  {"value",
                   "invalid args `events` for command `updater.download_and_install`: missing required key events"}}));

  // Queued calls answer in arrival order; the download's events all come before the
  // install's answer, on its own channel only.
  std::vector<int> queued_order;
  std::vector<Json> a_events;
  bool answered_3 = false;
  for (const auto& l : lines) {
    // Calls 4 and 7 are left out of the order check; every other answer must appear in arrival
    // order.
    if (l.contains("id") && l["id"] != 4 && l["id"] != 7) queued_order.push_back(l["id"]);
    if (l.contains("id") && l["id"] == 3) answered_3 = true;
    if (l.contains("channel")) {
      EXPECT_EQ(l["channel"], "a") << l;
      // Once call 3's answer line is seen, no further channel-a line may follow.
      EXPECT_FALSE(answered_3) << "event after the answer: " << l;
      a_events.push_back(l["message"]);
    }
  }
  EXPECT_EQ(queued_order, (std::vector<int>{1, 2, 3, 5, 6}));
  ASSERT_GE(a_events.size(), 3u);
  // Started carries the archive's byte count and Finished carries nothing. Everything between is
  // Progress, whose chunkLength values must add up to the archive size.
  EXPECT_EQ(a_events.front(), Json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(a_events.back(), Json({{"event", "Finished"}}));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < a_events.size(); ++i) {
    ASSERT_EQ(a_events[i]["event"], "Progress") << a_events[i];
    received += a_events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, archive.size());

  // The target now holds /bin/false's bytes. The archive was downloaded once, and the manifest was
  // fetched twice, by calls 2 and 6.
  EXPECT_EQ(read_file(target), new_program);
  EXPECT_EQ(server.seen("GET", "/dl/kavo-velto.gz").size(), 1u);
  EXPECT_EQ(server.seen("GET", "/updates/latest.json").size(), 2u);
}

TEST_F(UpdaterPluginTest, HeadlessRunnerNeitherReplacesItselfNorRestarts) {
  serve_signed_update();
  // The runner's own executable's modification time is recorded, to show it is left untouched.
  const auto before = fs::last_write_time(KAVO_INVOKE_PATH);
  auto lines = batch({"--update-key", key.public_b64()},
                     {call(1, updater::kCheckCall), call(2, updater::kInstallCall, events("a"))});
  EXPECT_EQ(answer_to(lines, 1)["value"]["version"], kOffered);
  // The install fails without the archive ever being requested.
  EXPECT_EQ(answer_to(lines, 2)["ok"], false);
  EXPECT_EQ(server.seen("GET", "/dl/kavo-velto.gz").size(), 0u);
  EXPECT_EQ(fs::last_write_time(KAVO_INVOKE_PATH), before);

  // The restart is recorded and answered, so a page can go on.
  lines = batch({}, {call(1, updater::kRestartCall)});
  // A fresh run holding only a restart call answers ok with null, and batch still checks that it
  // exits 0.
  EXPECT_EQ(lines, std::vector<Json>{Json({{"id", 1}, {"ok", true}, {"value", nullptr}})});
}

}  // namespace
