// The Secret Service keychain is tested against a real gnome-keyring: run the
// test binary through scripts/with-keyring.sh. Without a reachable service the
// daemon-dependent tests fail, unless KAVO_SKIP_KEYRING=1 asks to skip them.
//
// Situations that need a process of their own (libsecret keeps one connection
// per process) re-run this binary with KAVO_KEYCHAIN_CHILD=<mode>, which
// registers the single test KeychainChild.Run.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keychain_memory.hpp"
#include "platform/keychain_secret_service.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

using Kind = KeychainError::Kind;
using namespace std::string_literals;

// Turns the error kind into its string name, so assertions compare readable text.
std::string kind_of(const KeychainError& e) { return to_string(e.kind); }

// Wraps s in single quotes and turns each embedded quote into '\'' (close, escaped quote, reopen).
// For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// exit_code stays -1 unless the child was started and exited normally. expect_child_passed then
// fails on it.
struct ChildRun {
  int exit_code = -1;
  std::string output;
};

// Re-runs this binary as `<prefix> <self> --gtest_filter=KeychainChild.Run`
// in child mode `mode`, with stdout and stderr collected.
ChildRun run_child(const std::string& mode, const std::string& prefix) {
  // On Linux, /proc/self/exe links to the running test binary, so the child runs the very same
  // tests.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // GTEST_OUTPUT, GTEST_FILTER and the sharding variables are removed so the child neither writes
  // the parent's report nor has its one test filtered or sharded away. timeout bounds the run to
  // 60 s. exec 2>&1 sends stderr into the same pipe. prefix goes in front of the binary, either to
  // set the environment or to wrap it.
  const std::string command =
      "exec 2>&1; env -u GTEST_OUTPUT -u GTEST_FILTER -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS "
      "KAVO_KEYCHAIN_CHILD=" +
      mode + " timeout 60 " + prefix + " " + shell_quote(self) + " --gtest_filter=KeychainChild.Run";
  ChildRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  int status = pclose(pipe);
  // Only a normal exit yields a code. A child ended by a signal, or a failed pclose, leaves -1.
  if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// Exit status 0 alone is not enough. If KAVO_KEYCHAIN_CHILD never reached the child, the filter
// matches no test and gtest still exits 0, so the OK line of KeychainChild.Run is required too.
void expect_child_passed(const ChildRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[       OK ] KeychainChild.Run"), std::string::npos) << run.output;
}

// ---- Child side ------------------------------------------------------------

void expect_all_unavailable(Keychain& keychain) {
  // Each of the four operations must fail with kind "unavailable". ASSERT_FALSE returns before
  // error() would be read on a success.
  auto read = keychain.read("com.kavovelto.ssh", "child");
  ASSERT_FALSE(read);
  EXPECT_EQ(kind_of(read.error()), "unavailable") << read.error().message;
  auto write = keychain.write("com.kavovelto.ssh", "child", "pw");
  ASSERT_FALSE(write);
  EXPECT_EQ(kind_of(write.error()), "unavailable") << write.error().message;
  auto remove = keychain.remove("com.kavovelto.ssh", "child");
  ASSERT_FALSE(remove);
  EXPECT_EQ(kind_of(remove.error()), "unavailable") << remove.error().message;
  auto exists = keychain.exists("com.kavovelto.ssh", "child");
  ASSERT_FALSE(exists);
  EXPECT_EQ(kind_of(exists.error()), "unavailable") << exists.error().message;
}

// Locks the default collection behind our keychain's back. gnome-keyring cannot
// show an unlock prompt here (no display), so it stays locked.
void lock_default_collection() {
  GError* error = nullptr;
  // Goes to libsecret directly rather than through SecretServiceKeychain, so the keychain under
  // test does not take part in the locking.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  // secret_service_lock_sync answers how many of the listed objects it locked, so 1 means the
  // default collection is now locked.
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  EXPECT_EQ(locked, 1) << (error ? error->message : "");
  // The list does not own the collection, so it is freed on its own and the collection is
  // unreferenced separately.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  if (error != nullptr) g_error_free(error);
}

// The item is written while the collection is still unlocked, so everything after
// lock_default_collection acts on a stored but locked item.
void child_locked_keyring() {
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.write("com.kavovelto.database", "conn-1", "hunter2"));
  lock_default_collection();

  auto exists = keychain.exists("com.kavovelto.database", "conn-1");
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_TRUE(*exists) << "exists() must see a locked item without unlocking it";

  // A locked item is not a missing one: reading or removing it must not
  // report success.
  auto read = keychain.read("com.kavovelto.database", "conn-1");
  ASSERT_FALSE(read) << "read a locked item";
  EXPECT_EQ(kind_of(read.error()), "unavailable") << read.error().message;
  auto remove = keychain.remove("com.kavovelto.database", "conn-1");
  ASSERT_FALSE(remove);
  EXPECT_EQ(kind_of(remove.error()), "unavailable") << remove.error().message;
  auto write = keychain.write("com.kavovelto.database", "conn-2", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(kind_of(write.error()), "unavailable") << write.error().message;

  // The refused remove must have left the item in place.
  auto still = keychain.exists("com.kavovelto.database", "conn-1");
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);
}

// Runs the body chosen by the mode string given at registration. An unknown mode fails instead of
// passing with nothing checked.
class ChildTest : public testing::Test {
 public:
  explicit ChildTest(std::string mode) : mode_(std::move(mode)) {}
  void TestBody() override {
    if (mode_ == "unreachable") {
      SecretServiceKeychain keychain;
      expect_all_unavailable(keychain);
      // A failed attempt leaves nothing behind that breaks the next one.
      expect_all_unavailable(keychain);
    } else if (mode_ == "no-keyring") {
      SecretServiceKeychain keychain;
      auto exists = keychain.exists("com.kavovelto.api-client", "request:1");
      ASSERT_TRUE(exists) << exists.error().message;
      EXPECT_FALSE(*exists);
      auto write = keychain.write("com.kavovelto.api-client", "request:1", "token");
      ASSERT_FALSE(write);
      EXPECT_EQ(kind_of(write.error()), "unavailable") << write.error().message;
    } else if (mode_ == "locked") {
      child_locked_keyring();
    } else {
      FAIL() << "unknown child mode " << mode_;
    }
  }

 private:
  std::string mode_;
};

// Runs during static initialisation, before gtest parses its flags, and registers
// KeychainChild.Run only when the variable is set. Ordinary runs therefore never see that test.
// The mode is copied into a std::string for the factory lambda.
const bool kChildRegistered = [] {
  const char* mode = std::getenv("KAVO_KEYCHAIN_CHILD");
  if (mode == nullptr) return false;
  testing::RegisterTest("KeychainChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                        [m = std::string(mode)]() -> testing::Test* { return new ChildTest(m); });
  return true;
}();

// ---- Without a reachable Secret Service -----------------------------------

TEST(SecretServiceUnreachable, EveryOperationIsUnavailable) {
  test_support::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp.path().string();
  // A session bus that can start no services, so no Secret Service either.
  const std::string config = root + "/bus.conf";
  // The bus listens on a socket inside root and allows everything. Its config names no service
  // directory, so no service can be started on demand.
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << root
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  const std::string runtime = "XDG_RUNTIME_DIR=" + shell_quote(root);
  struct Case {
    const char* name;
    std::string prefix;
  };
  // Three ways to lack a Secret Service: no bus address and no display at all, an address naming a
  // socket path that is never created, and a private bus without the service. Each runs in its own
  // child, since libsecret keeps one connection per process.
  const Case kCases[] = {
      {"no session bus", "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY " + runtime},
      {"dead bus address", "env DBUS_SESSION_BUS_ADDRESS=unix:path=" + shell_quote(root + "/gone") + " " + runtime},
      {"bus without Secret Service",
       "env -u DBUS_SESSION_BUS_ADDRESS " + runtime + " dbus-run-session --config-file=" + shell_quote(config) + " --"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_child_passed(run_child("unreachable", c.prefix));
  }
}

TEST(SecretServiceUnreachable, NoKeyringToStoreInIsUnavailable) {
  // gnome-keyring started on demand with no login keyring and no display to
  // ask for a password: searching works, storing cannot.
  test_support::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp.path().string();
  // HOME and XDG_DATA_HOME point into the empty temporary folder, so gnome-keyring finds no stored
  // keyring. dbus-run-session gives the child a private bus of its own.
  const std::string dirs = "HOME=" + shell_quote(root) + " XDG_DATA_HOME=" + shell_quote(root + "/data") +
                           " XDG_RUNTIME_DIR=" + shell_quote(root);
  expect_child_passed(run_child(
      "no-keyring", "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY " + dirs + " dbus-run-session --"));
}

TEST(KeychainNames, InvalidNamesAreRefusedBeforeTheStore) {
  // The explicit length keeps the embedded NUL. "acc", NUL, "ount" is 8 bytes, while the
  // constructor without a length would stop at 3.
  const std::string with_nul("acc\0ount", 8);
  struct Case {
    const char* name;
    std::string service, account;
  };
  const Case kCases[] = {
      {"empty service", "", "a"},
      {"empty account", "com.kavovelto.ssh", ""},
      {"invalid UTF-8", "com.kavovelto.ssh", "\xff\xfe"},
      {"NUL byte", "com.kavovelto.ssh", with_nul},
  };
  MemoryKeychain memory;
  SecretServiceKeychain secret_service;  // refused before any D-Bus traffic
  // Both implementations must refuse the same names in the same way: writes fail with kind Other,
  // and read, remove and exists also fail.
  for (Keychain* keychain : {static_cast<Keychain*>(&memory), static_cast<Keychain*>(&secret_service)}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      auto write = keychain->write(c.service, c.account, "x");
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error().kind, Kind::Other);
      EXPECT_FALSE(keychain->read(c.service, c.account));
      EXPECT_FALSE(keychain->remove(c.service, c.account));
      EXPECT_FALSE(keychain->exists(c.service, c.account));
    }
  }
  // Proves that none of the refused writes reached the in-memory store.
  EXPECT_EQ(memory.item_count(), 0u);
}

// ---- Against the real daemon ----------------------------------------------

class SecretServiceKeychainTest : public testing::Test {
 protected:
  void SetUp() override {
    // The probe runs once per process and is cached for every test of the fixture. nullopt means
    // the service answered; otherwise the error message is kept for the report.
    static const std::optional<std::string> unreachable = []() -> std::optional<std::string> {
      auto probe = SecretServiceKeychain().exists("com.kavovelto.test-probe", "probe");
      if (probe) return std::nullopt;
      return probe.error().message;
    }();
    if (!unreachable) return;
    const char* skip = std::getenv("KAVO_SKIP_KEYRING");
    // Skipping happens only when the variable is exactly "1". Any other value makes an unreachable
    // service a failure.
    if (skip != nullptr && std::string(skip) == "1") {
      GTEST_SKIP() << "Secret Service not reachable and KAVO_SKIP_KEYRING=1: " << *unreachable;
    }
    FAIL() << "Secret Service not reachable (" << *unreachable
           << "). Run the tests through scripts/with-keyring.sh, or set KAVO_SKIP_KEYRING=1 to skip them.";
  }

  void TearDown() override {
    // Removes every item handed out by item(), ignoring the results, so a failed test leaves
    // nothing in the keyring. When SetUp skipped or failed, used_ is empty.
    for (const auto& [service, account] : used_) (void)keychain_->remove(service, account);
  }

  // A service name of this test run, so a run against a real desktop keyring
  // cannot collide with the application's own items.
  std::string service(const std::string& name) { return "com.kavovelto.test-" + std::to_string(getpid()) + "." + name; }
  // Records the pair for TearDown before handing it back, so every item a test names is cleaned
  // up.
  std::pair<std::string, std::string> item(const std::string& name, const std::string& account) {
    used_.emplace_back(service(name), account);
    return used_.back();
  }

  std::shared_ptr<Keychain> keychain_ = make_default_keychain();
  std::vector<std::pair<std::string, std::string>> used_;
};

TEST_F(SecretServiceKeychainTest, SecretsRoundTripAndAreReplaced) {
  // Split after the second NUL: a hex escape runs on through "e" and "d".
  const std::string binary =
      "\x00\x01\xff\xfe zero\x00"
      "end"s;
  // Counting the bytes: four escapes, a space, "zero", a NUL and "end" make 13. The s suffix
  // builds a std::string that keeps the embedded NULs.
  ASSERT_EQ(binary.size(), 13u);
  std::string long_secret;
  // Builds 65536 characters cycling through a to z.
  for (int i = 0; i < 64 * 1024; ++i) long_secret += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string secret;
  };
  const Case kCases[] = {
      {"plain", "s3cret"},
      {"empty", ""},
      {"unicode", "密码 🔑 pässwörd"},
      {"64 KiB", long_secret},
      {"NUL and non-UTF-8 bytes", binary},
  };
  // One item is used for all cases, so each write must replace the previous case's secret.
  const auto [svc, account] = item("ssh", "4f1c2a9e-0000-4000-8000-000000000001:password");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain_->write(svc, account, c.secret));
    auto read = keychain_->read(svc, account);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    // The outer level is the operation's result and the inner level the optional secret, hence the
    // double dereference.
    EXPECT_EQ(**read, c.secret);
  }
  // After removal, a read still succeeds but holds no secret.
  ASSERT_TRUE(keychain_->remove(svc, account));
  auto gone = keychain_->read(svc, account);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(SecretServiceKeychainTest, MissingItemIsNoError) {
  const auto [svc, account] = item("database", "never-written");
  auto read = keychain_->read(svc, account);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->has_value());
  // Removing an item that was never written counts as success.
  EXPECT_TRUE(keychain_->remove(svc, account));
  auto exists = keychain_->exists(svc, account);
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_FALSE(*exists);
}

TEST_F(SecretServiceKeychainTest, ReplacingKeepsOneLabelledItem) {
  const auto [svc, account] = item("api-client", "request:42");
  ASSERT_TRUE(keychain_->write(svc, account, "first"));
  ASSERT_TRUE(keychain_->write(svc, account, "second"));

  // Look at the store directly: attributes only, any schema.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(svc.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(g_list_length(items), 1u);
  // The single item's label must contain the account, and its schema attribute must be
  // com.kavovelto.Secret.
  auto* found = static_cast<SecretItem*>(items->data);
  gchar* label = secret_item_get_label(found);
  EXPECT_NE(std::string(label).find(account), std::string::npos) << label;
  g_free(label);
  GHashTable* stored = secret_item_get_attributes(found);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(stored, "xdg:schema")), "com.kavovelto.Secret");
  g_hash_table_unref(stored);
  // Frees the list and drops the reference held for each item in it.
  g_list_free_full(items, g_object_unref);

  auto read = keychain_->read(svc, account);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value_or("<none>"), "second");
}

TEST_F(SecretServiceKeychainTest, ServicesAndAccountsAreSeparate) {
  // a and c share a service and a and b share an account, so a mix-up on either attribute shows. c
  // is never written.
  const auto a = item("ssh", "shared-account");
  const auto b = item("database", "shared-account");
  const auto c = item("ssh", "other-account");
  ASSERT_TRUE(keychain_->write(a.first, a.second, "ssh secret"));
  ASSERT_TRUE(keychain_->write(b.first, b.second, "db secret"));

  EXPECT_EQ(keychain_->read(a.first, a.second)->value_or(""), "ssh secret");
  EXPECT_EQ(keychain_->read(b.first, b.second)->value_or(""), "db secret");
  EXPECT_FALSE(keychain_->read(c.first, c.second)->has_value());
  EXPECT_FALSE(*keychain_->exists(c.first, c.second));

  ASSERT_TRUE(keychain_->remove(a.first, a.second));
  EXPECT_FALSE(*keychain_->exists(a.first, a.second));
  EXPECT_TRUE(*keychain_->exists(b.first, b.second));
  EXPECT_EQ(keychain_->read(b.first, b.second)->value_or(""), "db secret");
}

TEST_F(SecretServiceKeychainTest, ExistsNeverUnlocksAndLockedItemsAreNotMissing) {
  // Locking the collection is for good, so this runs in a keyring of its own.
  const std::string script = std::string(KAVO_SOURCE_DIR) + "/scripts/with-keyring.sh";
  // The with-keyring script serves as the child's prefix, so the child gets a keyring of its own.
  expect_child_passed(run_child("locked", shell_quote(script)));
}

TEST_F(SecretServiceKeychainTest, CallsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  const std::string svc = service("threads");
  // Registers every account for cleanup before the threads start, so used_ is never touched
  // concurrently.
  for (int t = 0; t < kThreads; ++t) item("threads", "acct-" + std::to_string(t));
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot of failures and uses its own account under one shared
    // service. The rounds stop after the first round that records a failure.
    threads.emplace_back([&, t] {
      const std::string account = "acct-" + std::to_string(t);
      for (int r = 0; r < kRounds && failures[t].empty(); ++r) {
        const std::string secret = account + "/" + std::to_string(r);
        if (!keychain_->write(svc, account, secret)) failures[t] = "write failed";
        auto read = keychain_->read(svc, account);
        if (!read || read->value_or("") != secret) failures[t] = "read back wrong at round " + std::to_string(r);
        auto exists = keychain_->exists(svc, account);
        if (!exists || !*exists) failures[t] = "exists false";
      }
    });
  }
  // All threads are joined before their failure slots are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// ---- The in-memory twin ---------------------------------------------------

TEST(MemoryKeychain, FailureSwitchesChangeNothing) {
  MemoryKeychain keychain;
  ASSERT_TRUE(keychain.write("s", "a", "old"));

  // A failure set for Op::Write affects only writes. The read below shows that the old secret and
  // the other operations are untouched.
  keychain.set_failure(Kind::Unavailable, MemoryKeychain::Op::Write);
  auto write = keychain.write("s", "a", "new");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, Kind::Unavailable);
  EXPECT_EQ(keychain.read("s", "a")->value_or(""), "old");  // other operations still work

  // Without an operation, the failure applies to remove, exists and read alike.
  keychain.set_failure(Kind::Other);
  EXPECT_EQ(keychain.remove("s", "a").error().kind, Kind::Other);
  EXPECT_EQ(keychain.exists("s", "a").error().kind, Kind::Other);
  EXPECT_EQ(keychain.read("s", "a").error().kind, Kind::Other);

  keychain.clear_failure();
  EXPECT_TRUE(*keychain.exists("s", "a"));
  // Only the successful read before the switch was flipped counts. exists() and the reads that
  // failed hand out no secret.
  EXPECT_EQ(keychain.secret_reads(), 1u);  // exists() and failed reads hand out nothing
  ASSERT_TRUE(keychain.remove("s", "a"));
  // Removing an item that is already gone still succeeds.
  EXPECT_TRUE(keychain.remove("s", "a"));
  EXPECT_FALSE(keychain.read("s", "a")->has_value());
}

}  // namespace
}  // namespace platform
