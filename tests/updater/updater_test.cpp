/*
 * Drives the updater library in-process against a scripted local server. check fetches and
 * validates the manifest; download_and_install fetches, verifies and replaces the fixture's
 * executable; install, restart and version helpers are called directly. Each UpdaterTest builds
 * Settings from the server URL, a fresh key's public half and a copy of /bin/true. The archive
 * served is the gzip of /bin/false, so success shows in the file's bytes and its exit code.
 * Coroutines run to completion on rt through test_support::run, and a successful check supplies
 * the Update that download_and_install takes; the running version here is 0.4.5.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/account_server.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/signing.hpp"
#include "updater/version.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::AccountServer;
using test_support::gzip;
using test_support::KeyPair;
using test_support::read_file;
using test_support::Reply;
using test_support::TempDir;
using util::Json;
using Kind = updater::DownloadEvent::Kind;

using test_support::run;

// Names of the files directly in dir, used to prove no temporary file is left beside the
// executable.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A copy of /bin/true standing in for the installed program; the update turns it into
// /bin/false, which tells the two apart when run.
struct UpdaterTest : testing::Test {
  platform::Runtime rt{2, 4};
  AccountServer server;
  TempDir dir;
  KeyPair key;
  fs::path exe;
  std::string new_program = read_file("/bin/false");
  std::string archive = gzip(new_program);

  void SetUp() override {
    fs::create_directory(dir.path() / "bin");
    exe = dir.path() / "bin" / "kavo-velto";
    fs::copy_file("/bin/true", exe);
  }
  // Fresh settings for each call: the server's base URL, the fixture's public key and the fixture
  // executable.
  updater::Settings settings() const {
    updater::Settings s;
    s.base_url = server.base_url();
    s.public_key = key.public_b64();
    s.executable = exe;
    return s;
  }
  // Replaces all scripts with a manifest offering version and pointing at the archive path, which
  // serves the given body; body and signature are separate so tests can make them disagree.
  void serve(const std::string& version, const std::string& body, const std::string& signature) {
    server.clear_scripts();
    server.script("GET", "/updates/latest.json",
                  Reply::json(200, Json{{"version", version},
                                        {"notes", "Faster start-up"},
                                        {"pub_date", "2026-12-01T00:00:00Z"},
                                        {"url", server.base_url() + "/dl/kavo-velto.gz"},
                                        {"signature", signature}}));
    Reply file;
    file.body = body;
    file.headers.emplace_back("Content-Type", "application/gzip");
    server.script("GET", "/dl/kavo-velto.gz", file);
  }
  // Runs check to completion on rt; the result is an error, no update, or the update found.
  util::Result<std::optional<updater::Update>> check() { return run(rt, updater::check(rt, settings())); }
};

TEST_F(UpdaterTest, SignedUpdateInstallsWithOrderedEvents) {
  // 0.4.6 is above the running 0.4.5, so an update is found.
  serve("0.4.6", archive, key.sign(archive));
  auto found = check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->manifest.version, "0.4.6");
  EXPECT_EQ((*found)->manifest.notes, "Faster start-up");
  EXPECT_EQ((*found)->current_version, "0.4.5");

  std::vector<updater::DownloadEvent> events;
  auto sink = [&events](const updater::DownloadEvent& e) { events.push_back(e); };
  // The sink receives the events in order; they are collected for the checks below.
  auto done = run(rt, updater::download_and_install(rt, settings(), **found, sink));
  ASSERT_TRUE(done) << done.error();

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, Kind::kStarted);
  EXPECT_EQ(events.front().content_length, archive.size());
  EXPECT_EQ(events.back().kind, Kind::kFinished);
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, Kind::kProgress) << i;
    received += events[i].chunk_length;
  }
  EXPECT_EQ(received, archive.size());
  // JSON form of Started: the event name plus data.contentLength.
  EXPECT_EQ(updater::to_json(events.front()),
            Json::parse(R"({"event":"Started","data":{"contentLength":)" + std::to_string(archive.size()) + "}}"));

  EXPECT_EQ(read_file(exe), new_program);
  // The replacement keeps mode 0755 and leaves only the one file in the folder.
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_EQ(names_in(exe.parent_path()), std::vector<std::string>{"kavo-velto"});  // no temporary left
  EXPECT_NE(std::system(exe.c_str()), 0);                                          // it is /bin/false now
}

TEST_F(UpdaterTest, UntrustedArchiveReplacesNothing) {
  KeyPair other;
  std::string tampered = archive;
  // Flipping the lowest bit of the middle byte breaks the signature without changing the size.
  tampered[tampered.size() / 2] ^= 0x01;
  const std::string not_gzip = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string want;
  };
  // Each case fails at a different check: a signature from another key, altered bytes, an
  // unparsable signature, and a correctly signed body that does not decompress. Each time the
  // executable's bytes and the folder listing must be unchanged.
  const Case kCases[] = {
      {"signed by another key", archive, other.sign(archive), "update signature does not match the downloaded archive"},
      {"archive altered after signing", tampered, key.sign(archive),
       "update signature does not match the downloaded archive"},
      {"signature not Base64", archive, "not a signature!", "update signature is not a Base64 Ed25519 signature"},
      {"signed but not gzip", not_gzip, key.sign(not_gzip), "update archive is not valid gzip"},
  };
  const std::string before = read_file(exe);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    serve("0.5.0", c.body, c.signature);
    auto found = check();
    ASSERT_TRUE(found && found->has_value());
    // A null sink: this test wants no events.
    auto done = run(rt, updater::download_and_install(rt, settings(), **found, nullptr));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.want)) << done.error();
    EXPECT_EQ(read_file(exe), before);
    EXPECT_EQ(names_in(exe.parent_path()), std::vector<std::string>{"kavo-velto"});
  }
}

TEST_F(UpdaterTest, CheckAnswers) {
  Reply no_content;
  no_content.status = 204;
  auto manifest = [&](const std::string& version) {
    return Reply::json(200, Json{{"version", version}, {"url", server.base_url() + "/x.gz"}, {"signature", "c2ln"}});
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // "none", "update X" or the error text (prefix)
  };
  // Only strictly newer versions are offered. 0.4.5-beta.1 ranks below 0.4.5 and 0.4.6-rc.1 ranks
  // above it; 0.10.0 beats 0.4.5 because minor parts compare as numbers. An unknown manifest field
  // is ignored, while a missing field, a v prefix, a file: url or deep nesting is refused.
  const Case kCases[] = {
      {"same version", manifest("0.4.5"), "none"},
      {"older version", manifest("0.4.4"), "none"},
      {"pre-release of the running version", manifest("0.4.5-beta.1"), "none"},
      {"newer pre-release", manifest("0.4.6-rc.1"), "update 0.4.6-rc.1"},
      {"newer minor, unknown field ignored",
       Reply::json(
           200, Json{{"version", "0.10.0"}, {"url", "https://cdn.example/a.gz"}, {"signature", "c2ln"}, {"size", 1}}),
       "update 0.10.0"},
      {"nothing to offer", no_content, "none"},
      {"server error", Reply::text(500, "down"), "update check failed: 500"},
      {"missing signature", Reply::json(200, Json{{"version", "1.0.0"}, {"url", "https://a/b"}}),
       "invalid update manifest: missing field `signature`"},
      {"version with a v", manifest("v1.0.0"), "invalid update manifest: invalid version `v1.0.0`"},
      {"file url", Reply::json(200, Json{{"version", "1.0.0"}, {"url", "file:///etc/passwd"}, {"signature", "c2ln"}}),
       "invalid update manifest: url `file:///etc/passwd`"},
      // The check runs at every start: a manifest nested 60,000 deep must not end the process.
      {"nested 60,000 deep",
       Reply::text(200, R"({"version":"9.0.0","notes":)" + std::string(60000, '[') + std::string(60000, ']') + "}"),
       "invalid update manifest: nested deeper than 512 levels"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.clear_scripts();
    server.script("GET", "/updates/latest.json", c.reply);
    auto found = check();
    // Each result is folded into one string, so the table can hold outcomes and errors alike.
    std::string got = !found ? found.error() : *found ? "update " + (*found)->manifest.version : "none";
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  // Exactly one manifest request per case, including the cases that fail.
  EXPECT_EQ(server.seen("GET", "/updates/latest.json").size(), std::size(kCases));
}

// Runs `f` as an ordinary user: root may write anywhere, which would hide the refusal.
std::string as_unprivileged(const std::function<std::string()>& f) {
  // A non-root caller runs f directly. Under root, a child drops to group and user 65534 and sends
  // f's text back through a pipe.
  if (::geteuid() != 0) return f();
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // setgid comes first, since after giving up root with setuid the process could no longer
    // change its group.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? f() : "setuid failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until the child's end of the pipe closes, collecting its whole answer.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// No threads run in these tests, so forking is safe.
TEST(UpdaterInstall, FolderNotWritableByTheUserIsRefused) {
  TempDir dir;
  // The parent is 0755 so the child can reach the folder; the folder becomes 0555, so nothing can
  // be created or renamed in it.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path folder = dir.path() / "system-bin";
  fs::create_directory(folder);
  const fs::path exe = folder / "kavo-velto";
  fs::copy_file("/bin/true", exe);
  fs::permissions(folder, fs::perms(0555));
  const std::string before = read_file(exe);

  std::string got = as_unprivileged([&] {
    auto r = updater::replace_executable(exe, "new program");
    return r ? std::string("(replaced)") : r.error();
  });
  // The refusal text names the folder, not the file.
  EXPECT_EQ(got, updater::not_writable_text(folder));
  EXPECT_EQ(read_file(exe), before);
  // Write permission is restored so TempDir can remove the folder.
  fs::permissions(folder, fs::perms(0755));
}

TEST(UpdaterInstall, RestartExecsTheGivenProgram) {
  // In the child, restart replaces the process with sh, which exits 7; reaching _exit(99) would
  // mean the exec never happened.
  const pid_t child = ::fork();
  if (child == 0) {
    (void)updater::restart("/bin/sh", {"sh", "-c", "exit 7"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // With a missing program, restart returns an error naming the path and the errno text, and the
  // caller keeps running.
  auto missing = updater::restart("/nonexistent/kavo-velto", {"kavo-velto"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "restart: exec /nonexistent/kavo-velto: No such file or directory");
}

TEST(UpdaterInstall, RestartLeavesOnlyTheStandardStreamsOpen) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The script checks that fd 2 still exists and that this descriptor does not, so restart has
    // to close it even without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library might open it
    const std::string script =
        "test -e /proc/self/fd/2 || exit 2; test -e /proc/self/fd/" + std::to_string(leaked) + " && exit 3; exit 0";
    (void)updater::restart("/bin/sh", {"sh", "-c", script});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: standard error closed, 3: a descriptor leaked into the new program";
}

TEST(UpdaterVersion, Precedence) {
  // Ascending, from the semantic-versioning rules.
  const char* kOrdered[] = {"0.4.5-alpha",  "0.4.5-alpha.1", "0.4.5-alpha.beta", "0.4.5-beta",
                            "0.4.5-beta.2", "0.4.5-beta.11", "0.4.5-rc.1",       "0.4.5",
                            "0.4.6",        "0.10.0",        "1.0.0+build.5"};
  for (std::size_t i = 0; i + 1 < std::size(kOrdered); ++i) {
    auto a = updater::Version::parse(kOrdered[i]);
    auto b = updater::Version::parse(kOrdered[i + 1]);
    ASSERT_TRUE(a && b) << kOrdered[i] << " " << kOrdered[i + 1];
    EXPECT_LT(*a, *b) << kOrdered[i] << " < " << kOrdered[i + 1];
  }
  // Build metadata after + plays no part in comparison.
  EXPECT_EQ(*updater::Version::parse("1.0.0+a"), *updater::Version::parse("1.0.0+b"));
  // Refused: fewer or more than three parts, leading zeros, an empty pre-release, build or
  // identifier, a v prefix, non-digits and a trailing space. Each error quotes the exact input in
  // backticks.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", "v1.0.0",
                          "1.0.x", "1.0.0 "}) {
    auto v = updater::Version::parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), std::string("invalid version `") + bad + "`");
  }
}

}  // namespace
