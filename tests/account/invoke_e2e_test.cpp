// kavo-invoke against the stand-in account server, as an end-to-end run would use it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "support/account_server.hpp"

namespace {

// Runs kavo-invoke with `args` (already shell-quoted) against `server`, with its own
// data folder and away from any session bus (a fresh store would have it drop the sign-in
// token it found in a real desktop keyring); answers the exit status and standard output.
std::pair<int, std::string> invoke(const test_support::AccountServer& server, const std::filesystem::path& dir,
                                   const std::string& args) {
  std::string command = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY KAVO_DB_PATH='" +
                        (dir / "kavo.db").string() + "' XDG_DATA_HOME='" + dir.string() + "' '" + KAVO_INVOKE_PATH +
                        "' --account-server " + server.base_url() + "/ " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 512> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  return {::pclose(pipe), out};
}

TEST(AccountInvoke, GuestSnapshotAndARequestToTheStandInServer) {
  test_support::AccountServer server;
  auto dir = std::filesystem::temp_directory_path() / ("kavo-account-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto [status, out] = invoke(server, dir, "account_snapshot");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      out,
      R"({"status":"guest","config":{"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}},"pending":false,"user_id":null,"packaged":false})"
      "\n");

  // A guest snapshot needs no request; sending a code does, and it must reach the
  // server named on the command line.
  auto [sent_status, sent] = invoke(server, dir, R"(send_code '{"phone":"13800000000"}')");
  EXPECT_EQ(sent_status, 0) << sent;
  EXPECT_EQ(server.seen("POST", "/accounts/send_code").size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
