// What signing up, unlocking and locking leave in the memory of a running kavo-invoke,
// read from outside through /proc/PID/mem as another process of the same user could:
// the password and the login proof are gone once the command has answered, and the
// record key once it is locked. The calls go in as the window sends them, one JSON line
// each, to the stand-in account server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "support/account_server.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

// A text to look for, and what to call it in a failure.
struct Needle {
  std::string what;
  std::string bytes;
};

struct Scan {
  bool readable = false;  // /proc/PID/mem could be opened
  std::vector<std::size_t> found;  // occurrences per needle
};

// Every readable mapping of `pid` (heap, stacks, library data, the command line and
// environment), searched for each needle.
Scan scan_process(pid_t pid, const std::vector<Needle>& needles) {
  Scan scan;
  scan.found.assign(needles.size(), 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string span, perms;
      fields >> span >> perms;
      if (perms.empty() || perms[0] != 'r' || line.find("[vvar]") != std::string::npos) continue;
      const auto dash = span.find('-');
      ranges.emplace_back(std::stoull(span.substr(0, dash), nullptr, 16), std::stoull(span.substr(dash + 1), nullptr, 16));
    }
  }
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return scan;
  scan.readable = true;
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.bytes.size());
  constexpr std::size_t kChunk = 1 << 20;
  std::string buffer(kChunk, '\0');
  for (const auto& [start, end] : ranges) {
    for (std::uint64_t at = start; at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
      const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;  // a guard page or a mapping gone meanwhile
      const std::string_view view(buffer.data(), static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        for (auto pos = view.find(needles[i].bytes); pos != std::string_view::npos;
             pos = view.find(needles[i].bytes, pos + 1)) {
          ++scan.found[i];
        }
      }
      if (at + static_cast<std::uint64_t>(got) >= end) break;
      // The next chunk starts early enough that a needle across the border is seen once.
      at += static_cast<std::uint64_t>(got) - (longest - 1);
    }
  }
  ::close(fd);
  return scan;
}

// A kavo-invoke --batch child against the stand-in server, with a data folder of its
// own and no session bus (no desktop keyring is touched).
class BatchChild {
 public:
  BatchChild(const test_support::AccountServer& server, const std::string& dir)
      : child_({KAVO_INVOKE_PATH, "--account-server", server.base_url(), "--batch"}, environment(dir)) {}

  pid_t pid() const { return child_.pid(); }
  bool started() const { return child_.started(); }

  // Sends one call and answers its reply line {"id","ok","value"} (nullopt when none came).
  std::optional<Json> call(const std::string& line_without_id, int id) {
    std::string line = R"({"id":)" + std::to_string(id) + "," + line_without_id.substr(1) + "\n";
    if (!child_.write(line)) return std::nullopt;
    // Generous: a guard against a hang, not a measure.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        Json reply = Json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (reply.is_object() && reply.value("id", Json()) == Json(id)) return reply;
      }
      pending_ += child_.read_some(std::chrono::milliseconds(500));
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> environment(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& v : test_support::environment_with_data_in(dir)) {
      if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  test_support::ChildProcess child_;
  std::string pending_;
};

std::string ptrace_scope() {
  std::ifstream in("/proc/sys/kernel/yama/ptrace_scope");
  std::string value;
  in >> value;
  return value;
}

std::string text_member(const test_support::Seen& seen, const char* name) {
  const Json body = seen.json();
  return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : "";
}

TEST(SecretMemory, NoPasswordOrProofOnceAnsweredNoKeyOnceLocked) {
  struct Case {
    const char* what;
    std::string password;
  };
  // A long one lives on the heap; a short one would sit inside the string objects
  // themselves (stack frames, coroutine frames).
  const Case kCases[] = {{"long", "Vq8-kavo-distinctive-password-7Hd2-Zx41-long"}, {"short", "Pw7#kQz!s4"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test_support::AccountServer server;
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    BatchChild child(server, dir.path().string());
    ASSERT_TRUE(child.started());
    const std::string email = std::string(c.what) + "@memory.test";
    const Json creds = Json{{"email", email}, {"password", c.password}, {"serverUrl", ""}};
    const std::string args = util::dump_compact(creds);

    auto signed_up = child.call(R"({"cmd":"signup","args":)" + args + "}", 1);
    ASSERT_TRUE(signed_up && (*signed_up)["ok"] == true) << (signed_up ? signed_up->dump() : "no answer");
    auto locked = child.call(R"({"cmd":"lock"})", 2);
    ASSERT_TRUE(locked && (*locked)["ok"] == true);
    auto unlocked = child.call(R"({"cmd":"unlock","args":)" + args + "}", 3);
    ASSERT_TRUE(unlocked && (*unlocked)["value"] == true) << (unlocked ? unlocked->dump() : "no answer");

    // What the child sent: the salt and the proof, as the server stored them.
    const auto signups = server.seen("POST", "/accounts/signup");
    const auto logins = server.seen("POST", "/accounts/login");
    ASSERT_EQ(signups.size(), 1u);
    ASSERT_EQ(logins.size(), 1u);
    const std::string proof = text_member(logins[0], "auth_key");
    ASSERT_EQ(proof.size(), 64u);
    ASSERT_EQ(text_member(signups[0], "auth_key"), proof);
    auto salt = util::from_hex(text_member(signups[0], "salt"));
    ASSERT_TRUE(salt);
    auto keys = crypto::derive_keys(c.password, *salt);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->login_proof, proof);
    const auto& key = keys->record_key.bytes();
    const auto proof_bytes = util::from_hex(proof);
    ASSERT_TRUE(proof_bytes);
    const std::vector<Needle> needles = {
        {"the password", c.password},
        {"the login proof's text", proof},
        {"the login proof's bytes", std::string(proof_bytes->begin(), proof_bytes->end())},
        {"the record key", std::string(key.begin(), key.end())},
    };

    // Unlocked: the key is there (and the scan sees the child's memory), the rest is not.
    Scan open = scan_process(child.pid(), needles);
    if (!open.readable) {
      const std::string scope = ptrace_scope();
      if (scope == "2" || scope == "3") GTEST_SKIP() << "ptrace_scope " << scope << " forbids reading a child's memory";
      FAIL() << "cannot read /proc/" << child.pid() << "/mem: " << std::strerror(errno);
    }
    EXPECT_GE(open.found[3], 1u) << "the scan should find the key while it is held";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(open.found[i], 0u) << needles[i].what << " while unlocked";

    locked = child.call(R"({"cmd":"lock"})", 4);
    ASSERT_TRUE(locked && (*locked)["ok"] == true);
    Scan closed = scan_process(child.pid(), needles);
    ASSERT_TRUE(closed.readable);
    for (std::size_t i = 0; i < needles.size(); ++i) EXPECT_EQ(closed.found[i], 0u) << needles[i].what << " after lock";
  }
}

}  // namespace
