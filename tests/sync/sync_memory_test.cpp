// A big record's sync holds only a few copies of it at once: its push and its pull on a
// fresh device, each measured by kavo-sync-memory-probe in a process of its own (the
// peak resident size, so a copy made and dropped at once counts too).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "support/child_process.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

Json probe(const std::string& mode, int mib) {
  test_support::ChildProcess child(
      {KAVO_SYNC_MEMORY_PROBE_PATH, mode, std::to_string(mib), KAVO_ACCOUNT_SERVER_PATH});
  EXPECT_TRUE(child.started());
  std::string out;
  while (true) {
    std::string more = child.read_some(std::chrono::minutes(5));
    if (more.empty()) break;
    out += more;
  }
  EXPECT_EQ(child.wait_exit(std::chrono::minutes(1)), 0) << mode << ": " << out;
  Json line = Json::parse(out, nullptr, false);
  return line.is_discarded() ? Json::object() : line;
}

TEST(SyncMemory, A30MiBRecordTakesFewCopiesOfItselfToPushAndToPull) {
  constexpr int kMiB = 30;
  // Each holds about three copies at most at any moment (3.0 times, see
  // docs/benchmarks.md): the push its sealed copy beside the body in hex, or beside
  // SQLite's two copies of the row while it marks it; the pull (and the push's own pull,
  // which brings the record back) the answer in hex beside its decoded bytes.
  const std::pair<const char*, double> kBounds[] = {{"pull", 3.5}, {"push", 3.5}};
  for (const auto& [mode, bound] : kBounds) {
    SCOPED_TRACE(mode);
    const Json figures = probe(mode, kMiB);
    ASSERT_TRUE(figures.contains("growth_bytes")) << figures;
    const double record = figures["record_bytes"].get<double>();
    EXPECT_EQ(figures["stored_bytes"], figures["record_bytes"]);
    EXPECT_EQ(figures["synced"][mode], 1) << figures;
    EXPECT_LT(figures["growth_bytes"].get<double>(), bound * record)
        << "peak growth " << figures["growth_bytes"].get<double>() / record << " times the record";
  }
}

}  // namespace
