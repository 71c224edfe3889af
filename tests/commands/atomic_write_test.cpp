/*
 * Checks commands::atomic_write, commands::replace_file and commands::validate_credential_key from
 * the outside. Each atomic-write case runs in a fresh TempDir and then inspects the end state: the
 * target is a regular file holding exactly the new bytes with mode 0600, and no entry starting
 * with ".kavo-tmp-" or ".tmp" is left. Failing cases compare the directory listing before and
 * after, to show that nothing was created or left behind. The concurrency case checks that a
 * reader only ever sees one writer's whole content.
 */
#include "commands/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/credential_key.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Sorted, so two listings compare equal whatever order the directory iteration returns.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only the directory's own entries are scanned, by name prefix; a temporary file under another
// name or in a subdirectory would not be found.
bool has_temp_file(const fs::path& dir) {
  for (const auto& name : names_in(dir)) {
    if (name.rfind(".kavo-tmp-", 0) == 0 || name.rfind(".tmp", 0) == 0) return true;
  }
  return false;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat, not stat, so a symlink is reported as itself; any failure returns 0, which never
  // matches an expected mode, so a missing target fails the check.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits, e.g. a regular 0600 file gives 0600 rather than 0100600.
  return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicWrite, ReplacesTargetWithOwnerOnlyRegularFile) {
  enum class Before { kNothing, kFile0644, kSymlink };
  struct Case {
    const char* name;
    Before before;
    std::string_view bytes;
  };
  // The overwrite cases start from longer old content, so any leftover tail would show in the
  // read; the binary case passes its length explicitly so the leading NUL stays part of the bytes.
  const Case kCases[] = {
      {"new file", Before::kNothing, "{\"a\":1}\n"},
      {"empty bytes", Before::kNothing, ""},
      {"overwrite 0644 file", Before::kFile0644, "new content"},
      {"overwrite with empty", Before::kFile0644, ""},
      {"symlink target", Before::kSymlink, "through the link"},
      {"binary bytes", Before::kNothing, std::string_view("\0\xff\n\r", 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps the leftover-file check from seeing another case's files.
    TempDir dir;
    const fs::path target = dir.path() / "data.json";
    const fs::path elsewhere = dir.path() / "elsewhere.json";
    if (c.before == Before::kFile0644) {
      write_file(target, "old content that is longer than the new one");
      fs::permissions(target, fs::perms(0644));
    }
    if (c.before == Before::kSymlink) {
      write_file(elsewhere, "link destination");
      fs::create_symlink(elsewhere, target);
    }

    auto st = commands::atomic_write(target, c.bytes);
    ASSERT_TRUE(st) << st.error();

    // symlink_status looks at the entry itself, so in the symlink case this passes only if the
    // link was replaced by a regular file rather than written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), c.bytes);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(has_temp_file(dir.path()));
    // The link's destination keeps its old content, so the new bytes went into a new file at the
    // link's own path.
    if (c.before == Before::kSymlink) {
      EXPECT_EQ(read_file(elsewhere), "link destination");
    }
  }
}

// The updater's executables must end 0755 whatever the umask, with the folder flushed.
TEST(AtomicWrite, ModeOptionIsNotNarrowedByTheUmask) {
  TempDir dir;
  const fs::path target = dir.path() / "program";
  write_file(target, "old program");
  // The umask is restored before ASSERT_TRUE so an early return cannot leave 077 in force for
  // later tests; a mode applied only at creation would be narrowed to 0700 by 077.
  const mode_t saved = ::umask(077);
  auto replaced = commands::replace_file(target, "new program", {.mode = 0755, .sync_directory = true});
  ::umask(saved);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(target), "new program");
  EXPECT_EQ(mode_of(target), 0755u);
  // Exactly one entry: the old program was replaced in place and no temporary file remains.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"program"});
}

TEST(AtomicWrite, FailuresLeaveNoTraces) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const fs::path subdir = dir.path() / "subdir";
  fs::create_directory(subdir);
  write_file(subdir / "inside", "keep");
  const fs::path empty_dir = dir.path() / "emptydir";
  fs::create_directory(empty_dir);

  struct Case {
    const char* name;
    fs::path target;
    std::string want;
  };
  // Errors from creating the temporary file name the parent directory and the system's error text;
  // renaming over a directory fails with "Is a directory" whether it is empty or not; "/" and the
  // empty path have no parent and are refused before anything is touched.
  const Case kCases[] = {
      {"parent missing", missing / "a.json",
       "failed to create temporary file in " + missing.string() + ": No such file or directory"},
      {"parent is a file", subdir / "inside" / "a.json",
       "failed to create temporary file in " + (subdir / "inside").string() + ": Not a directory"},
      {"target is a non-empty directory", subdir, "failed to persist temporary file: Is a directory"},
      {"target is an empty directory", empty_dir, "failed to persist temporary file: Is a directory"},
      {"root", "/", "missing parent directory"},
      {"empty path", "", "missing parent directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The snapshot is taken per case, so each failure must leave the listing exactly as it found
    // it.
    const auto before = names_in(dir.path());
    auto st = commands::atomic_write(c.target, "bytes");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.want);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_FALSE(has_temp_file(subdir));
    EXPECT_FALSE(has_temp_file(empty_dir));
  }
  // The missing parent is never created on the way to failing.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(read_file(subdir / "inside"), "keep");
}

TEST(AtomicWrite, BareNameWritesIntoCurrentDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // A bare name has an empty parent path but, unlike the empty path case, must mean the current
  // directory; the working directory is restored before ASSERT_TRUE so a failure cannot leave the
  // process inside the temporary directory.
  fs::current_path(dir.path());
  auto st = commands::atomic_write("a.json", "[]");
  fs::current_path(before);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_file(dir.path() / "a.json"), "[]");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneCompleteContent) {
  TempDir dir;
  const fs::path target = dir.path() / "shared.json";
  // The two contents differ in both size and letter, so any mix or partial file fails the equality
  // check below.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < 20; ++i) {
      auto st = commands::atomic_write(target, bytes);
      EXPECT_TRUE(st) << st.error();
      // A read right after this thread's write may already show the other thread's content, so
      // either whole content is accepted.
      const std::string seen = read_file(target);
      EXPECT_TRUE(seen == a || seen == b) << "torn content of " << seen.size() << " bytes";
    }
  };
  std::thread t1(writer, std::cref(a));
  std::thread t2(writer, std::cref(b));
  t1.join();
  t2.join();
  // After forty writes in all, only the target remains, with no temporary file from either thread.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(CredentialKey, AcceptsOnlyShortAsciiIdentifiers) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Accepted keys here are 1 to 200 characters of ASCII letters, digits, ':', '-' and '_'; 199 'x'
  // plus ':' is exactly 200 and passes while 201 'x' fails; the NUL case is built with length 5 so
  // the NUL is inside the key.
  const Case kCases[] = {
      {"a", true},
      {"Request:0aB-c_9:Z", true},
      {"request:4f9c2b1e-7d3a-4c8e-9b2f-1a2b3c4d5e6f", true},
      {std::string(200, 'x'), true},
      {std::string(199, 'x') + ":", true},
      {"", false},
      {std::string(201, 'x'), false},
      {"has space", false},
      {"dot.ted", false},
      {"slash/ed", false},
      {"caf\xc3\xa9", false},   // é
      {"\xe4\xb8\xad", false},  // 中
      {std::string("nul\0x", 5), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    auto st = commands::validate_credential_key(c.key);
    EXPECT_EQ(st.ok(), c.ok);
    // Every refusal, whatever its cause, carries the same single message.
    if (!st) {
      EXPECT_EQ(st.error(), "无效的凭据标识");
    }
  }
}
