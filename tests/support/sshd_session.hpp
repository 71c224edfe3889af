#pragma once
// A session of the SSH window to the test sshd, made as the window makes it: the profile
// saved, the connect with the account's password, the host key trusted once, and the
// wait for the session's SFTP client (it opens beside the terminal, shortly after
// "connected").

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/sshd_peer.hpp"
#include "support/test_app.hpp"
#include "util/base64.hpp"

namespace test_support {

// The bytes of an "output" event (Base64 text under "bytes"), as text; empty when they
// are not Base64.
inline std::string output_text(const util::Json& event) {
  auto bytes = util::base64_decode(event.value("bytes", std::string()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct SshdSession {
  std::string id;       // the session id; empty when the connect was refused
  std::string home;     // the account's home as the server names it; empty when not ready
  std::string failure;  // what went wrong; empty on success
  std::string connection_id;  // the saved profile's id
  bool ok() const { return failure.empty(); }
};

struct SshdSessionOptions {
  // Runs while the host key waits for the user's decision (the session exists, not
  // connected yet), with the session id.
  std::function<void(const std::string& id)> while_asking;
  // Waits for the session's SFTP client (off for a server without one).
  bool wait_for_sftp = true;
  std::string window = "tool-ssh";
  // The profile to save and connect; null: a new one for `port`.
  util::Json profile;
};

// Connects a session of `app` through `port` and, unless told otherwise, waits until its
// SFTP client answers a listing of the home folder. Terminal events go to `channel`.
inline SshdSession connect_sshd_session(TestApp& app, std::uint16_t port, const std::string& channel,
                                        const SshdSessionOptions& options = {}) {
  using namespace std::chrono_literals;
  SshdSession out;
  auto saved = app.call(options.window, "ssh_save_connection",
                        {{"connection", options.profile.is_null() ? sshd_profile(channel, port) : options.profile}});
  if (!saved.ok()) return {{}, {}, "saving the profile failed: " + saved.value.dump()};
  out.connection_id = saved.value["id"].get<std::string>();
  auto connected = app.call(options.window, "ssh_connect",
                            {{"connectionId", saved.value["id"]},
                             {"temporarySecret", env("KAVO_TEST_SSH_PASSWORD")},
                             {"saveCredential", false},
                             {"cols", 80u},
                             {"rows", 24u},
                             {"eventChannel", {{"$channel", channel}}}});
  if (!connected.ok()) return {{}, {}, "ssh_connect failed: " + connected.value.dump()};
  out.id = connected.value.get<std::string>();
  auto challenge = app.wait_message(channel, [](const util::Json& e) { return e.value("kind", "") == "host_challenge"; });
  if (!challenge) return {out.id, {}, "no host-key question"};
  if (options.while_asking) options.while_asking(out.id);
  auto decided = app.call(options.window, "ssh_decide_host_key",
                          {{"challengeId", app.messages(channel)[*challenge]["challenge"]["challenge_id"]},
                           {"decision", "once"}});
  if (!decided.ok()) return {out.id, {}, "ssh_decide_host_key failed: " + decided.value.dump()};
  if (!app.wait_message(channel, [](const util::Json& e) {
        return e.value("kind", "") == "state" && e.value("state", "") == "connected";
      })) {
    return {out.id, {}, "the session did not connect"};
  }
  if (!options.wait_for_sftp) return out;
  for (int i = 0; i < 400; ++i) {
    auto listed = app.call(options.window, "ssh_list_directory", {{"sessionId", out.id}, {"path", "~"}});
    if (listed.ok()) {
      out.home = listed.value["canonical_path"];
      return out;
    }
    if (!listed.value.is_object() || listed.value.value("code", "") != "sftp_not_ready") {
      out.failure = "listing the home folder failed: " + listed.value.dump();
      return out;
    }
    std::this_thread::sleep_for(25ms);
  }
  out.failure = "the SFTP client did not become ready";
  return out;
}

}  // namespace test_support
