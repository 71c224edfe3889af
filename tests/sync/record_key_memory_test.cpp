// What the record key and its derivation leave in the process: no copy of the key once
// it is locked away, and no working memory kept from one derivation to the next.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "account/harness.hpp"

namespace {

using account_test::Harness;
using util::Json;

Json creds(const std::string& email, const std::string& password) {
  return Json{{"email", email}, {"password", password}, {"serverUrl", ""}};
}

// The key as the scan looks for it, kept inverted so that this copy never matches.
using Inverted = std::array<std::uint8_t, crypto::kKeyBytes>;

Inverted current_key_inverted(Harness& h) {
  Inverted out{};
  auto session = h.state->sync_session();
  EXPECT_TRUE(session) << "not unlocked";
  if (!session) return out;
  const auto& bytes = session->key.bytes();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(~bytes[i]);
  return out;
}

// How many times the key occurs in this process's writable memory, read through
// /proc/self/mem (heap, stacks of every thread, library data).
std::size_t copies_in_memory(const Inverted& key) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string span, perms;
      fields >> span >> perms;
      if (perms.size() < 2 || perms[1] != 'w') continue;
      auto dash = span.find('-');
      ranges.emplace_back(std::stoull(span.substr(0, dash), nullptr, 16),
                          std::stoull(span.substr(dash + 1), nullptr, 16));
    }
  }
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd < 0) return 0;
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kOverlap = crypto::kKeyBytes - 1;
  std::vector<std::uint8_t> buffer(kChunk);
  std::size_t found = 0;
  for (const auto& [start, end] : ranges) {
    for (std::uintptr_t at = start; at < end; at += kChunk - kOverlap) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk, end - at);
      const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (got < static_cast<ssize_t>(crypto::kKeyBytes)) continue;
      const auto first = static_cast<std::uint8_t>(~key[0]);
      for (std::size_t i = 0; i + crypto::kKeyBytes <= static_cast<std::size_t>(got); ++i) {
        if (buffer[i] != first) continue;
        std::size_t j = 1;
        while (j < crypto::kKeyBytes && static_cast<std::uint8_t>(~buffer[i + j]) == key[j]) ++j;
        if (j == crypto::kKeyBytes) ++found;
      }
      if (at + want >= end) break;
    }
  }
  ::close(fd);
  sodium_memzero(buffer.data(), buffer.size());  // it held whatever it found
  return found;
}

// The test reads the key through sync_session() on its own thread, as sync_now does on a
// worker: what that call leaves on its caller's stack counts too.
TEST(RecordKeyMemory, NoCopyOfTheKeyAfterLock) {
  Harness h;
  ASSERT_TRUE(h.call("signup", creds("m@x.y", "correct horse")).ok());
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"dataJson", R"({"secret":1})"}}).ok());
  ASSERT_EQ(h.call("sync_now").value["push"], 1);
  const Inverted key = current_key_inverted(h);
  // The scan sees the key while it is held.
  EXPECT_GE(copies_in_memory(key), 1u);

  ASSERT_TRUE(h.call("lock").ok());
  EXPECT_EQ(copies_in_memory(key), 0u) << "after lock";
  ASSERT_TRUE(h.call("lock").ok());

  // Unlock derives and pulls (opening the records), sync seals; lock again, then sign out.
  ASSERT_EQ(h.call("unlock", creds("m@x.y", "correct horse")).value, true);
  ASSERT_TRUE(h.call("save_record", Json{{"toolId", "api"}, {"dataJson", "2"}}).ok());
  ASSERT_EQ(h.call("sync_now").value["push"], 1);
  EXPECT_GE(copies_in_memory(key), 1u);
  ASSERT_TRUE(h.call("lock").ok());
  EXPECT_EQ(copies_in_memory(key), 0u) << "after the second lock";
  ASSERT_TRUE(h.call("logout").ok());
  EXPECT_EQ(copies_in_memory(key), 0u) << "after logout";
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(RecordKeyMemory, DerivationsGiveTheirWorkingMemoryBack) {
  Harness h;
  const std::size_t start = resident_bytes();
  ASSERT_TRUE(h.call("signup", creds("r@x.y", "pw")).ok());
  for (int i = 1; i < 100; ++i) {
    auto unlocked = h.call("unlock", creds("r@x.y", "pw"));
    ASSERT_EQ(unlocked.value, true) << "call " << i;
  }
  const std::size_t grown = resident_bytes() - std::min(start, resident_bytes());
  EXPECT_LT(grown, 40u << 20) << "resident set grew by " << (grown >> 20) << " MiB over 100 derivations";
}

}  // namespace
