#pragma once
// The OpenSSH server that scripts/test.sh starts (scripts/peers/sshd.sh), reached through
// the KAVO_TEST_SSH_* variables it exports.

#include <cstdint>
#include <string>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace test_support {

inline constexpr char kSshdMissing[] = "KAVO_TEST_SSH_* not set: run the tests through scripts/test.sh (it starts sshd)";

inline bool sshd_running() { return !env("KAVO_TEST_SSH_PORT").empty(); }
inline std::uint16_t sshd_port() { return static_cast<std::uint16_t>(std::stoi(env("KAVO_TEST_SSH_PORT"))); }

// A connection record for the test account on `port`, its password given at connect.
inline util::Json sshd_profile(const std::string& name, std::uint16_t port, const std::string& auth = "password",
                               std::uint32_t timeout_ms = 5000) {
  return {{"id", util::Uuid::v4().to_string()},
          {"name", name},
          {"host", env("KAVO_TEST_SSH_HOST")},
          {"port", port},
          {"username", env("KAVO_TEST_SSH_USER")},
          {"auth", auth},
          {"credential_saved", false},
          {"connect_timeout_ms", timeout_ms}};
}

}  // namespace test_support
