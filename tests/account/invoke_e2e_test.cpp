// kavo-invoke against the stand-in account server, as an end-to-end run would use it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "support/account_server.hpp"

namespace {

TEST(AccountInvoke, GuestSnapshotFromTheStandInServer) {
  test_support::AccountServer server;
  auto dir = std::filesystem::temp_directory_path() / ("kavo-account-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command = "KAVO_DB_PATH='" + (dir / "kavo.db").string() + "' XDG_DATA_HOME='" + dir.string() + "' '" +
                        KAVO_INVOKE_PATH + "' --account-server " + server.base_url() + "/ account_snapshot 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            R"({"status":"guest","config":{"installed_tools":["markdown","api"],"preferences":{"markdown_focus_mode":false,"markdown_typewriter_mode":false}},"pending":false,"user_id":null,"packaged":false})"
            "\n");
}

}  // namespace
