// Interactive sessions against the real OpenSSH servers that scripts/test.sh starts,
// driven through the dispatcher as the SSH window drives them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/keychain_memory.hpp"
#include "support/coro.hpp"
#include "support/sshd_peer.hpp"
#include "support/sshd_session.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace ssh::commands {
namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;

using test_support::env;

class SshSession : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::sshd_running()) GTEST_FAIL() << test_support::kSshdMissing;
    app_ = std::make_unique<test_support::TestApp>(keychain_, options());
    dir_ = app_->data_dir();
  }
  // What the application is built with; fixtures below shorten time limits.
  virtual test_support::TestAppOptions options() { return {.windows = {"tool-ssh"}}; }

  Json call(const std::string& command, Json args, bool* ok = nullptr) {
    auto answer = app_->call("tool-ssh", command, std::move(args));
    if (ok) *ok = answer.ok();
    return answer.value;
  }
  Json call_ok(const std::string& command, Json args) {
    bool ok = false;
    Json v = call(command, std::move(args), &ok);
    EXPECT_TRUE(ok) << command << ": " << v;
    return v;
  }

  std::string save_profile(const std::string& auth, std::uint16_t port, std::optional<std::string> key = {},
                           std::uint32_t timeout_ms = 5000) {
    Json p = test_support::sshd_profile("test", port, auth, timeout_ms);
    if (key) p["private_key_path"] = *key;
    return call_ok("ssh_save_connection", {{"connection", p}})["id"];
  }
  std::uint16_t port() { return test_support::sshd_port(); }

  // Starts a session; answers its id.
  std::string connect(const std::string& profile, const std::string& channel, Json secret) {
    return call_ok("ssh_connect", {{"connectionId", profile},
                                   {"temporarySecret", secret},
                                   {"saveCredential", false},
                                   {"cols", 100u},
                                   {"rows", 30u},
                                   {"eventChannel", {{"$channel", channel}}}});
  }

  // Starts a session to a host not yet trusted, trusts it once and waits until it is
  // connected; answers the session id and the index of the "connected" event.
  std::pair<std::string, std::size_t> connected_session(const std::string& profile, const std::string& channel,
                                                        Json secret) {
    std::string id = connect(profile, channel, std::move(secret));
    decide(channel, "once");
    return {id, wait_state(channel, "connected")};
  }

  // Waits (up to 20 s) until the channel holds an event that `pred` accepts; answers
  // its index, or SIZE_MAX (and a failure listing the events) when none came.
  std::size_t wait_event(const std::string& channel, const std::function<bool(const Json&)>& pred,
                         std::size_t from = 0) {
    return app_->wait_message(channel, pred, from).value_or(SIZE_MAX);
  }
  std::size_t wait_state(const std::string& channel, const std::string& state) {
    return wait_event(channel, [&](const Json& e) { return is_state(e, state); });
  }
  static bool is_state(const Json& e, const std::string& state) {
    return e.value("kind", "") == "state" && e.value("state", "") == state;
  }
  std::vector<Json> events(const std::string& channel) { return app_->messages(channel); }
  static std::vector<std::string> kinds(const std::vector<Json>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
      const std::string kind = e.value("kind", "");
      out.push_back(kind == "state" ? "state:" + e.value("state", "") : kind);
    }
    return out;
  }

  // Answers the session's host-key question.
  void decide(const std::string& channel, const std::string& decision) {
    auto i = wait_event(channel, [](const Json& e) { return e.value("kind", "") == "host_challenge"; });
    ASSERT_NE(i, SIZE_MAX);
    call_ok("ssh_decide_host_key",
            {{"challengeId", events(channel)[i]["challenge"]["challenge_id"]}, {"decision", decision}});
  }

  // Output from event `from` on, acknowledging each chunk, until `needle` appears
  // (or 30 s have passed: output that never stops must not hold the test forever).
  std::string read_until(const std::string& channel, const std::string& session, const std::string& needle,
                         std::size_t& from) {
    std::string text;
    std::size_t searched = 0;  // the needle is not in text before this, so a flood costs no rescans
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (text.find(needle, searched) != std::string::npos) break;
      searched = text.size() > needle.size() ? text.size() - needle.size() + 1 : 0;
      auto i = wait_event(
          channel, [](const Json& e) { return e.value("kind", "") == "output"; }, from);
      if (i == SIZE_MAX) break;
      Json e = app_->message(channel, i).value_or(Json::object());
      text += test_support::output_text(e);
      call_ok("ssh_ack_output", {{"sessionId", session}, {"sequence", e["sequence"]}});
      from = i + 1;
    }
    return text;
  }
  std::uint16_t notty_port() { return static_cast<std::uint16_t>(std::stoi(env("KAVO_TEST_SSH_NOTTY_PORT"))); }

  // The failure event right before "failed" (null when the session did not fail).
  Json failure_of(const std::string& channel) {
    auto failed = wait_state(channel, "failed");
    if (failed == SIZE_MAX || failed == 0) return nullptr;
    return events(channel)[failed - 1];
  }
  // Waits for the final state and answers it.
  std::string final_state(const std::string& channel) {
    auto i = wait_event(channel, [](const Json& e) { return is_state(e, "closed") || is_state(e, "failed"); });
    return i == SIZE_MAX ? "" : events(channel)[i]["state"].get<std::string>();
  }
  static std::size_t count_in_file(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
  }

  // The server logs each DISCONNECT it receives with its reason code and text.
  static bool server_logged(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(env("KAVO_TEST_SSH_LOG"));
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static Json bytes_of(const std::string& text) {
    Json out = Json::array();
    for (unsigned char c : text) out.push_back(c);
    return out;
  }

  std::shared_ptr<platform::MemoryKeychain> keychain_ = test_support::memory_keychain();
  std::unique_ptr<test_support::TestApp> app_;
  fs::path dir_;
};

TEST_F(SshSession, SavedHostKeyThenEchoRoundTripAndExit) {
  const std::string profile = save_profile("password", port());
  const Json password = env("KAVO_TEST_SSH_PASSWORD");

  // Unknown host: the question comes second; "save" trusts the key.
  std::string first = connect(profile, "a", password);
  decide("a", "save");
  wait_state("a", "connected");
  auto a = events("a");
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(kinds({a.begin(), a.begin() + 4}), (std::vector<std::string>{"state:connecting", "host_challenge",
                                                                         "state:authenticating", "state:connected"}));
  EXPECT_EQ(a[1]["challenge"]["port"], port());
  call_ok("ssh_disconnect", {{"sessionId", first}});
  wait_state("a", "closed");
  EXPECT_TRUE(server_logged(":11: Session closed"));

  // Known host now: connecting (1), authenticating (2), connected (3).
  std::string id = connect(profile, "b", password);
  wait_state("b", "connected");
  auto b = events("b");
  ASSERT_GE(b.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b[i]["sequence"], i + 1) << b[i];
  EXPECT_EQ(kinds({b.begin(), b.begin() + 3}),
            (std::vector<std::string>{"state:connecting", "state:authenticating", "state:connected"}));
  EXPECT_EQ(call_ok("ssh_session_status", {{"sessionId", id}}), "connected");

  std::size_t from = 3;
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("echo kavo-$((40+2))\n")}});
  EXPECT_NE(read_until("b", id, "kavo-42", from).find("kavo-42"), std::string::npos);

  // A chunk that is not acknowledged holds back everything after it.
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("for i in 1 2 3; do echo line-$i; sleep 0.05; done\n")}});
  auto held = wait_event(
      "b", [](const Json& e) { return e.value("kind", "") == "output"; }, from);
  ASSERT_NE(held, SIZE_MAX);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(events("b").size(), held + 1) << "output sent past an unacknowledged chunk";
  bool ok = true;
  call("ssh_ack_output", {{"sessionId", id}, {"sequence", 1u}}, &ok);
  EXPECT_FALSE(ok);  // not the pending chunk
  from = held;
  EXPECT_NE(read_until("b", id, "line-3", from).find("line-3"), std::string::npos);

  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("exit\n")}});
  // Output may still arrive before the end; keep acknowledging it.
  for (;;) {
    auto i = wait_event(
        "b", [](const Json& e) { return e.value("kind", "") == "output" || e.value("kind", "") == "state"; }, from);
    ASSERT_NE(i, SIZE_MAX);
    Json e = *app_->message("b", i);
    from = i + 1;
    if (e["kind"] == "state") {
      EXPECT_EQ(e["state"], "closed");
      break;
    }
    call("ssh_ack_output", {{"sessionId", id}, {"sequence", e["sequence"]}});
  }
  for (const auto& e : events("b")) EXPECT_NE(e.at("kind"), "failure") << e;
}

TEST_F(SshSession, FailuresBecomeFailureEventsThenFailed) {
  struct Case {
    const char* name;
    std::string auth;
    std::optional<std::string> key;
    Json secret;
    std::uint16_t port;
    const char* code;
  };
  const std::string pass = env("KAVO_TEST_SSH_KEY_PASSPHRASE");
  const std::uint16_t strict = static_cast<std::uint16_t>(std::stoi(env("KAVO_TEST_SSH_STRICT_PORT")));
  const std::vector<Case> cases = {
      {"wrong password", "password", {}, "not-the-password", port(), "authentication"},
      {"partial success", "password", {}, env("KAVO_TEST_SSH_PASSWORD"), strict, "authentication"},
      {"wrong passphrase", "private_key", env("KAVO_TEST_SSH_KEY_ED25519_ENC"), "wrong", port(), "private_key"},
      {"empty passphrase", "private_key", env("KAVO_TEST_SSH_KEY_ED25519_ENC"), nullptr, port(), "private_key"},
      {"PKCS#1 key", "private_key", env("KAVO_TEST_SSH_KEY_RSA_PEM"), nullptr, port(), "private_key"},
      {"missing key file", "private_key", dir_.string() + "/none", nullptr, port(), "private_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string profile = save_profile(c.auth, c.port, c.key);
    const std::string channel = c.name;
    connect(profile, channel, c.secret);
    decide(channel, "once");
    auto failed = wait_state(channel, "failed");
    ASSERT_NE(failed, SIZE_MAX);
    auto list = events(channel);
    EXPECT_EQ(list[failed - 1]["kind"], "failure");
    EXPECT_EQ(list[failed - 1]["code"], c.code) << list[failed - 1];
  }
  EXPECT_TRUE(server_logged(":11: Authentication failed"));
}

TEST_F(SshSession, KeysThatAuthenticate) {
  const std::string pass = env("KAVO_TEST_SSH_KEY_PASSPHRASE");
  const std::vector<std::pair<std::string, Json>> keys = {
      {env("KAVO_TEST_SSH_KEY_ED25519"), "ignored-for-a-plain-key"},
      {env("KAVO_TEST_SSH_KEY_ED25519_ENC"), pass},
      {env("KAVO_TEST_SSH_KEY_RSA_ENC"), pass},
      {env("KAVO_TEST_SSH_KEY_ECDSA384"), nullptr},
  };
  for (const auto& [key, secret] : keys) {
    SCOPED_TRACE(key);
    std::string id = connect(save_profile("private_key", port(), key), key, secret);
    decide(key, "once");
    ASSERT_NE(wait_state(key, "connected"), SIZE_MAX);
    call_ok("ssh_disconnect", {{"sessionId", id}});
    wait_state(key, "closed");
  }
}

TEST_F(SshSession, ClosedPortFailsWithConnect) {
  // The listener of a socket bound but never listening refuses connections.
  const std::string profile = save_profile("password", 1);
  connect(profile, "c", "pw");
  auto failed = wait_state("c", "failed");
  ASSERT_NE(failed, SIZE_MAX);
  auto failure = events("c")[failed - 1];
  EXPECT_EQ(failure["code"], "connect");
  EXPECT_EQ(failure["context"], "无法建立 SSH 网络连接：connection refused");
}

TEST_F(SshSession, WindowCloseEndsSessions) {
  std::string id = connect(save_profile("password", port()), "w", env("KAVO_TEST_SSH_PASSWORD"));
  decide("w", "once");
  ASSERT_NE(wait_state("w", "connected"), SIZE_MAX);
  const auto owner = app_->state().ssh_owner_for_window("tool-ssh");
  const auto session_id = *util::Uuid::parse(id);
  ASSERT_TRUE(app_->shell().close_window("tool-ssh"));
  app_->app().on_run_event({app::RunEventKind::kWindowDestroyed, "tool-ssh"});
  // The window's channel went with it; the registry shows the end.
  auto registry = app_->state().sessions;
  std::string state;
  for (int i = 0; i < 400 && state != "closed"; ++i) {
    std::this_thread::sleep_for(50ms);
    state = test_support::run([&]() -> boost::asio::awaitable<std::string> {
      auto status = co_await registry.status(owner, session_id);
      co_return status ? std::string(session::to_string(*status)) : "gone";
    }());
  }
  EXPECT_EQ(state, "closed");
}

TEST_F(SshSession, InputGetsThroughAFloodOfOutput) {
  auto [id, connected] = connected_session(save_profile("password", port()), "f", env("KAVO_TEST_SSH_PASSWORD"));
  ASSERT_NE(connected, SIZE_MAX);
  std::size_t from = connected + 1;
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("while :; do echo flood; done\n")}});
  read_until("f", id, "flood\r\nflood\r\n", from);
  // Ctrl-C and the next command go in while every chunk of the flood is acknowledged.
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("\x03")}});
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("echo calm-$((2+3))\n")}});
  EXPECT_NE(read_until("f", id, "calm-5", from).find("calm-5"), std::string::npos);
  call_ok("ssh_disconnect", {{"sessionId", id}});
}

TEST_F(SshSession, RefusedPtyStillGivesAWorkingSession) {
  auto [id, connected] = connected_session(save_profile("password", notty_port()), "p", env("KAVO_TEST_SSH_PASSWORD"));
  ASSERT_NE(connected, SIZE_MAX);
  std::size_t from = connected + 1;
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("echo kavo-$((6*7))\n")}});
  EXPECT_NE(read_until("p", id, "kavo-42", from).find("kavo-42"), std::string::npos);
  call_ok("ssh_disconnect", {{"sessionId", id}});
  EXPECT_EQ(final_state("p"), "closed");
}

TEST_F(SshSession, RsaKeySignsWithSha512) {
  std::string id = connect(save_profile("private_key", notty_port(), env("KAVO_TEST_SSH_KEY_RSA_ENC")), "r",
                           env("KAVO_TEST_SSH_KEY_PASSPHRASE"));
  decide("r", "once");
  ASSERT_NE(wait_state("r", "connected"), SIZE_MAX);
  EXPECT_GT(count_in_file(env("KAVO_TEST_SSH_STRICT_LOG"), "authenticated 1 pkalg rsa-sha2-512"), 0u);
  EXPECT_EQ(count_in_file(env("KAVO_TEST_SSH_STRICT_LOG"), "authenticated 1 pkalg ssh-rsa "), 0u);
  call_ok("ssh_disconnect", {{"sessionId", id}});
  EXPECT_EQ(final_state("r"), "closed");
}

TEST_F(SshSession, ChangedHostKeyIsRefusedWithoutAQuestion) {
  // Trust another Ed25519 key (the user key's public half) for the server.
  std::ifstream pub(env("KAVO_TEST_SSH_KEY_ED25519") + ".pub");
  std::string algorithm, key_base64;
  pub >> algorithm >> key_base64;
  ASSERT_EQ(algorithm, "ssh-ed25519");
  fs::create_directories(dir_ / "ssh");
  std::ofstream(dir_ / "ssh" / "known-hosts.json")
      << Json{{"version", 1},
              {"hosts",
               {{{"host", "127.0.0.1"}, {"port", port()}, {"algorithm", algorithm}, {"key_base64", key_base64}}}}}
             .dump();

  connect(save_profile("password", port()), "k", env("KAVO_TEST_SSH_PASSWORD"));
  Json failure = failure_of("k");
  EXPECT_EQ(failure["code"], "host_key_changed") << failure;
  // No question, and no step past the key exchange: straight from connecting to failed.
  EXPECT_EQ(kinds(events("k")), (std::vector<std::string>{"state:connecting", "failure", "state:failed"}));
}

TEST_F(SshSession, PeersThatAreNotUsableSshServers) {
  test_support::Listener full(0);
  full.fill_backlog();
  test_support::Listener silent;  // the system accepts the connection; nobody answers
  test_support::GreetingServer http("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  const std::vector<std::tuple<const char*, std::uint16_t, const char*>> cases = {
      {"full backlog", full.port(), "connect_timeout"},
      {"no identification line", silent.port(), "connect_timeout"},
      {"not SSH", http.port(), "protocol"},
  };
  for (const auto& [name, peer, code] : cases) {
    SCOPED_TRACE(name);
    connect(save_profile("password", peer, {}, 1000), name, "pw");
    EXPECT_EQ(failure_of(name)["code"], code);
  }
}

// A remote program that does not read its input keeps the channel's window shut, and
// the session waits for window space; a disconnect still ends it (and gives its place
// among the ten back) at once.
TEST_F(SshSession, DisconnectEndsASessionWhoseInputIsStuck) {
  auto [id, connected] = connected_session(save_profile("password", port()), "stuck", env("KAVO_TEST_SSH_PASSWORD"));
  ASSERT_NE(connected, SIZE_MAX);
  std::size_t from = connected + 1;
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("stty raw -echo; echo stuck-$((1+1)); sleep 600\n")}});
  ASSERT_NE(read_until("stuck", id, "stuck-2", from).find("stuck-2"), std::string::npos);
  // More than the server's 2 MiB window; what does not fit stays in the queue.
  const Json block = bytes_of(std::string(65536, 'x'));
  int queued = 0;
  for (int i = 0; i < 60; ++i) {
    bool ok = false;
    call("ssh_write", {{"sessionId", id}, {"bytes", block}}, &ok);
    queued += ok;
  }
  EXPECT_GT(queued, 40);
  std::this_thread::sleep_for(500ms);  // the session is now waiting for window space
  EXPECT_EQ(call_ok("ssh_session_status", {{"sessionId", id}}), "connected");

  call_ok("ssh_disconnect", {{"sessionId", id}});
  EXPECT_EQ(final_state("stuck"), "closed");
  EXPECT_EQ(call_ok("ssh_session_status", {{"sessionId", id}}), "closed");
  for (const auto& e : events("stuck")) EXPECT_NE(e.at("kind"), "failure") << e;
}

// Output that arrives while a chunk waits for its acknowledgement gathers; the next
// chunk takes all of it at once: more than one data message of the server can carry
// (the client lets it send at most 32 KiB in one), and every byte as it was sent.
TEST_F(SshSession, AChunkTakesAllOutputThatArrivedWhileTheLastWaited) {
  const passwd* user = ::getpwnam(env("KAVO_TEST_SSH_USER").c_str());
  ASSERT_NE(user, nullptr);
  const fs::path sent_all = fs::path(user->pw_dir) / "kavo-gathered";
  const fs::path go = fs::path(user->pw_dir) / "kavo-gather-go";
  fs::remove(go);
  fs::remove(sent_all);  // a run that failed may have left it
  auto [id, connected] = connected_session(save_profile("password", port()), "gather", env("KAVO_TEST_SSH_PASSWORD"));
  ASSERT_NE(connected, SIZE_MAX);
  std::size_t from = connected + 1;
  // Raw: the bytes come back untranslated (no carriage return added). The prompt is the
  // mark, so that everything the shell writes before it reads the next line has been
  // read and acknowledged here: a chunk left unacknowledged would hold the next input
  // back (nothing goes to the server past an unacknowledged chunk), and the shell would
  // never see the command below.
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("stty raw -echo; PS1='ready-$((1+1))> '\n")}});
  ASSERT_NE(read_until("gather", id, "ready-2> ", from).find("ready-2> "), std::string::npos);

  // Well within what the channel's window lets the server send while nothing is
  // acknowledged here, so the remote writer finishes meanwhile; and much more than the
  // pty can hold, so that when it has finished most of it has left the server, however
  // busy the machine. The bulk starts only once the first chunk is out (the go file):
  // on a busy machine that chunk could otherwise take most of it in.
  constexpr std::size_t kBulk = 200000;
  call_ok("ssh_write", {{"sessionId", id},
                        {"bytes", bytes_of("rm -f ~/kavo-gathered; printf 'BEGIN-%d' $((6*7)); "
                                           "until [ -e ~/kavo-gather-go ]; do sleep 0.05; done; head -c " +
                                           std::to_string(kBulk) +
                                           " /dev/zero | tr '\\0' Q; touch ~/kavo-gathered; echo END-$((6*8)); "
                                           "sleep 600\n")}});
  const auto is_output = [](const Json& e) { return e.value("kind", "") == "output"; };
  const std::size_t waiting = wait_event("gather", is_output, from);
  ASSERT_NE(waiting, SIZE_MAX);
  { std::ofstream(go).put('\n'); }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(sent_all) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(sent_all)) << "the remote writer did not finish";
  EXPECT_EQ(events("gather").size(), waiting + 1) << "output sent past an unacknowledged chunk";

  Json held = *app_->message("gather", waiting);
  std::string text = test_support::output_text(held);
  call_ok("ssh_ack_output", {{"sessionId", id}, {"sequence", held["sequence"]}});
  const std::size_t next = wait_event("gather", is_output, waiting + 1);
  ASSERT_NE(next, SIZE_MAX);
  Json gathered = *app_->message("gather", next);
  const std::string chunk = test_support::output_text(gathered);
  EXPECT_GT(chunk.size(), 32768u) << "the chunk after the wait holds only " << chunk.size() << " bytes";
  text += chunk;
  call_ok("ssh_ack_output", {{"sessionId", id}, {"sequence", gathered["sequence"]}});
  from = next + 1;
  if (text.find("END-48") == std::string::npos) text += read_until("gather", id, "END-48", from);

  const auto begin = text.find("BEGIN-42");
  const auto end = text.find("END-48");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(begin + 8, end - begin - 8), std::string(kBulk, 'Q'));

  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("\x03")}});
  call_ok("ssh_disconnect", {{"sessionId", id}});
  EXPECT_EQ(final_state("gather"), "closed");
  fs::remove(sent_all);
  fs::remove(go);
}

// Idle sessions sleep until their socket, their queue, their cancel signal or the
// keep-alive needs them: ten of them, all output acknowledged, hardly wake the process.
TEST_F(SshSession, IdleSessionsDoNotWakeTheProcess) {
  const std::string profile = save_profile("password", notty_port());
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const std::string channel = "idle-" + std::to_string(i);
    auto [id, connected] = connected_session(profile, channel, env("KAVO_TEST_SSH_PASSWORD"));
    ASSERT_NE(connected, SIZE_MAX);
    // Without a pty the shell prints no prompt: after this answer nothing more comes.
    std::size_t from = connected + 1;
    call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("echo ready-$((1+1))\n")}});
    ASSERT_NE(read_until(channel, id, "ready-2", from).find("ready-2"), std::string::npos);
    ids.push_back(id);
  }
  auto wakeups = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
  };
  // A thread that sleeps again after a wake-up makes one voluntary context switch.
  const auto before = wakeups();
  std::this_thread::sleep_for(2s);
  const auto woken = wakeups() - before;
  EXPECT_LT(woken, 20) << "ten idle sessions woke the process " << woken << " times in 2 s";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    call_ok("ssh_disconnect", {{"sessionId", ids[i]}});
    EXPECT_EQ(final_state("idle-" + std::to_string(i)), "closed");
  }
}

// Sessions whose time limits are short enough to pass within a test.
class SshSessionShortAuth : public SshSession {
  test_support::TestAppOptions options() override { return {.windows = {"tool-ssh"}, .ssh_auth_timeout = 1s}; }
};
class SshSessionQuickKeepAlive : public SshSession {
  test_support::TestAppOptions options() override {
    // Five unanswered requests before giving up: the server's password check (a slow hash)
    // may keep it silent for longer than three quiet intervals on a busy machine.
    return {.windows = {"tool-ssh"}, .ssh_keepalive = ssh::session::KeepAlivePolicy{200ms, 5}};
  }
};

// The profile's connect time limit covers the key exchange but not the time a host-key
// question waits for the user.
TEST_F(SshSession, QuestionsDoNotCountTowardsTheConnectTimeLimit) {
  std::string id = connect(save_profile("password", notty_port(), {}, 1000), "slow", env("KAVO_TEST_SSH_PASSWORD"));
  ASSERT_NE(wait_event("slow", [](const Json& e) { return e.value("kind", "") == "host_challenge"; }), SIZE_MAX);
  std::this_thread::sleep_for(1500ms);
  decide("slow", "once");
  ASSERT_NE(wait_state("slow", "connected"), SIZE_MAX);
  call_ok("ssh_disconnect", {{"sessionId", id}});
  EXPECT_EQ(final_state("slow"), "closed");
}

// Authentication has a time limit of its own: once the key exchange is done, the
// server's answers stop arriving.
TEST_F(SshSessionShortAuth, AuthenticationHasItsOwnTimeLimit) {
  test_support::TcpRelay relay(notty_port());
  connect(save_profile("password", relay.port()), "mute", env("KAVO_TEST_SSH_PASSWORD"));
  ASSERT_NE(wait_event("mute", [](const Json& e) { return e.value("kind", "") == "host_challenge"; }), SIZE_MAX);
  relay.hold_replies();
  decide("mute", "once");
  Json failure = failure_of("mute");
  EXPECT_EQ(failure["code"], "connect_timeout") << failure;
  EXPECT_EQ(failure["context"], "SSH 连接超时") << failure;
}

TEST_F(SshSessionQuickKeepAlive, KeepAliveKeepsAnIdleSessionAndGivesUpASilentServer) {
  const std::string marker = "rtype keepalive@openssh.com want_reply 1";
  const std::size_t before = count_in_file(env("KAVO_TEST_SSH_STRICT_LOG"), marker);

  // Answered keep-alives: the idle session stays.
  auto [id, connected] =
      connected_session(save_profile("password", notty_port()), "idle", env("KAVO_TEST_SSH_PASSWORD"));
  ASSERT_NE(connected, SIZE_MAX);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(call_ok("ssh_session_status", {{"sessionId", id}}), "connected");
  // One request each quiet interval (about 12 here), not every other one.
  EXPECT_GE(count_in_file(env("KAVO_TEST_SSH_STRICT_LOG"), marker), before + 7);
  std::size_t from = connected + 1;
  call_ok("ssh_write", {{"sessionId", id}, {"bytes", bytes_of("echo still-$((1+1))\n")}});
  EXPECT_NE(read_until("idle", id, "still-2", from).find("still-2"), std::string::npos);
  call_ok("ssh_disconnect", {{"sessionId", id}});

  // A server whose answers stop arriving is given up: the session ends closed.
  test_support::TcpRelay relay(notty_port());
  connect(save_profile("password", relay.port()), "silent", env("KAVO_TEST_SSH_PASSWORD"));
  decide("silent", "once");
  ASSERT_NE(wait_state("silent", "connected"), SIZE_MAX);
  relay.hold_replies();
  EXPECT_EQ(final_state("silent"), "closed");
  for (const auto& e : events("silent")) EXPECT_NE(e.at("kind"), "failure") << e;
}

}  // namespace
}  // namespace ssh::commands
