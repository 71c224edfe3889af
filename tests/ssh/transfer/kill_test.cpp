// A transfer process killed with SIGKILL in the middle of a copy leaves the target
// as it was: the data only ever went to a temporary file beside it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ssh/transfer/transfer_peer.hpp"
#include "support/child_process.hpp"

extern char** environ;

namespace ssh::transfer {
namespace {

using namespace testing_peer;
constexpr const char* kChildDir = "KAVO_TRANSFER_CHILD_DIR";
constexpr const char* kChildDirection = "KAVO_TRANSFER_CHILD_DIRECTION";
constexpr std::size_t kFileBytes = 16 * 1024 * 1024;

// The child's side: a slow copy (each data request held 2 ms) that the parent kills.
class SftpTransferChild : public TransferPeerTest {};

TEST_F(SftpTransferChild, DISABLED_CopyUntilKilled) {
  const char* dir = std::getenv(kChildDir);
  const char* direction = std::getenv(kChildDirection);
  if (!dir || !direction) GTEST_SKIP() << "run by SftpTransfer.KilledMidCopyLeavesNoHalfTarget";
  const fs::path base = dir;
  test_support::SftpTap tap((base / "remote").string(), [](const test_support::Packet& p) {
    if (p.type == sftp::fxp::kRead || p.type == sftp::fxp::kWrite) std::this_thread::sleep_for(2ms);
  });
  auto browser = connect(tap.release_client());
  auto job = std::string(direction) == "upload"
                 ? upload_job(base / "local" / "source", (base / "remote" / "target").string())
                 : download_job((base / "remote" / "source").string(), base / "local" / "target");
  transfer(browser, job);
}

TEST(SftpTransferKill, KilledMidCopyLeavesNoHalfTarget) {
  for (const std::string direction : {"download", "upload"}) {
    SCOPED_TRACE(direction);
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "remote");
    fs::create_directories(dir.path() / "local");
    const fs::path source_side = direction == "upload" ? dir.path() / "local" : dir.path() / "remote";
    const fs::path target_side = direction == "upload" ? dir.path() / "remote" : dir.path() / "local";
    write_file(source_side / "source", random_bytes(kFileBytes));

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildDir) + "=" + dir.path().string());
    env.push_back(std::string(kChildDirection) + "=" + direction);
    bool copying = false;
    {
      test_support::ChildProcess child({"/proc/self/exe", "--gtest_filter=SftpTransferChild.DISABLED_CopyUntilKilled",
                                        "--gtest_also_run_disabled_tests"},
                                       env);
      ASSERT_TRUE(child.started());
      // Wait until part of the data has landed in the temporary file, then SIGKILL
      // (the child's destructor sends it).
      for (int i = 0; i < 1000 && !copying; ++i) {
        for (const auto& temp : leftovers(target_side, ".kavo-")) {
          std::error_code ec;
          if (fs::file_size(temp, ec) > 0 && !ec) copying = true;
        }
        if (!copying) std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(copying) << "the child never started copying";
    EXPECT_FALSE(fs::exists(target_side / "target"));
    auto temps = leftovers(target_side, ".kavo-");
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_LT(fs::file_size(temps[0]), kFileBytes);
  }
}

}  // namespace
}  // namespace ssh::transfer
