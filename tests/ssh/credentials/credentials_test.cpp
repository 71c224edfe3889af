/*
 * Tests the credential layer against an in-memory keychain that can inject failures per operation
 * and counts secret reads, plus one round trip through the platform's default keychain. Secret is
 * checked for wiping the string it takes over. The store's account naming, save, read, contains
 * and clear are checked along with their error kinds. resolve_for_connect is walked through a
 * table of typed, saved and flagged cases.
 */
#include "ssh/credentials/credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/keychain_memory.hpp"

namespace ssh::credentials {
namespace {

using config::SshAuth;
using Kind = CredentialError::Kind;
using platform::MemoryKeychain;

// A 100-character string is handed to Secret. Afterwards the bytes at the recorded buffer address
// read as zero across the whole old capacity, while view() still returns the text. Moving a Secret
// leaves the source empty.
TEST(Secret, WipesWhatItTakesOver) {
  std::string text(100, 'p');  // beyond the small-string buffer
  // The pointer and capacity are captured before the move, because the moved-from string no longer
  // describes that allocation.
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  Secret secret(std::move(text));
  EXPECT_EQ(secret.view(), std::string(100, 'p'));
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0');
  Secret moved = std::move(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(moved.view().size(), 100u);
}

TEST(Credentials, AccountsAndOperations) {
  auto keychain = std::make_shared<MemoryKeychain>();
  CredentialStore store(keychain);
  // parse accepts 32 hex digits without hyphens. account_for renders the id in lower-case
  // hyphenated form and appends ':' and the auth kind, as the expected string shows.
  const util::Uuid id = *util::Uuid::parse("4F1C2A9E00004000800000000000000A");
  EXPECT_EQ(account_for(id, SshAuth::kPrivateKey), "4f1c2a9e-0000-4000-8000-00000000000a:private_key");

  // Before any save the item is absent, and this is reported as Missing, not as a read failure.
  EXPECT_EQ(read_credential(store, id, SshAuth::kPassword).error().kind, Kind::Missing);
  ASSERT_TRUE(save_credential(store, id, SshAuth::kPassword, "hunter2"));
  // The raw keychain read confirms that the password is stored under kService with the account
  // '<id>:password'.
  EXPECT_EQ(*keychain->read(kService, id.to_string() + ":password"), std::optional<std::string>("hunter2"));
  // The secret-read counter is sampled here so the two contains calls can be shown to add nothing
  // to it.
  const std::size_t reads = keychain->secret_reads();
  EXPECT_TRUE(*store.contains(account_for(id, SshAuth::kPassword)));
  EXPECT_FALSE(*store.contains(account_for(id, SshAuth::kPrivateKey)));
  EXPECT_EQ(keychain->secret_reads(), reads);  // contains never reads the secret

  ASSERT_TRUE(save_credential(store, id, SshAuth::kPrivateKey, "phrase"));
  // The Denied failure applies only to Remove operations, so writes and reads keep working.
  keychain->set_failure(platform::KeychainError::Kind::Denied, MemoryKeychain::Op::Remove);
  EXPECT_EQ(clear_credentials(store, id).error().kind, Kind::DeleteFailed);
  EXPECT_EQ(keychain->item_count(), 2u);  // stopped at the password item
  // With no operation given, every call fails as Unavailable, and clear_credentials passes that
  // kind through instead of turning it into DeleteFailed.
  keychain->set_failure(platform::KeychainError::Kind::Unavailable);
  EXPECT_EQ(clear_credentials(store, id).error().kind, Kind::Unavailable);
  keychain->clear_failure();
  // Clearing is idempotent: once the failure is lifted both items go, and a second call over an
  // empty keychain also succeeds.
  EXPECT_TRUE(clear_credentials(store, id));
  EXPECT_TRUE(clear_credentials(store, id));  // nothing left: still success
  EXPECT_EQ(keychain->item_count(), 0u);
}

// Each row calls resolve_for_connect on a fresh keychain with a typed secret or none, a save
// request and the credential-saved flag. A typed secret with save off is returned with no secret
// read, even though the keychain would fail. With nothing typed and the flag clear, a password is
// Missing and a private key resolves to an empty secret, again without a read. With the flag set
// but no item stored, the same password/key split holds.
TEST(Credentials, ResolveForConnectRows) {
  struct Case {
    const char* what;
    std::optional<std::string> temporary;
    // save asks for the typed secret to be written; credential_saved decides whether the keychain
    // is consulted when nothing is typed.
    bool save;
    bool credential_saved;
    SshAuth kind;
    bool stored;  // an item exists for (id, kind)
    std::optional<platform::KeychainError::Kind> failure;
    std::optional<std::string> want;  // the secret, or nullopt for `error`
    Kind error = Kind::Missing;
    // Only false asserts anything: it checks afterwards that no secret read reached the keychain.
    bool keychain_touched = true;
  };
  using KE = platform::KeychainError::Kind;
  const Case kCases[] = {
      {"typed and saved", "typed", true, false, SshAuth::kPassword, false, std::nullopt, "typed"},
      {"typed, save refused", "typed", true, true, SshAuth::kPassword, true, KE::Denied, std::nullopt,
       Kind::SaveFailed},
      {"typed, store unreachable", "typed", true, false, SshAuth::kPrivateKey, false, KE::Unavailable, std::nullopt,
       Kind::Unavailable},
      {"typed for this session only", "typed", false, true, SshAuth::kPassword, true, KE::Unavailable, "typed",
       Kind::Missing, false},
      {"stored password", std::nullopt, false, true, SshAuth::kPassword, true, std::nullopt, "stored"},
      {"stored, read refused", std::nullopt, true, true, SshAuth::kPassword, true, KE::Other, std::nullopt,
       Kind::ReadFailed},
      {"stored, unreachable", std::nullopt, false, true, SshAuth::kPrivateKey, true, KE::Unavailable, std::nullopt,
       Kind::Unavailable},
      {"flag set, password item gone", std::nullopt, false, true, SshAuth::kPassword, false, std::nullopt, std::nullopt,
       Kind::Missing},
      {"flag set, key item gone", std::nullopt, false, true, SshAuth::kPrivateKey, false, std::nullopt, ""},
      {"no flag, password", std::nullopt, false, false, SshAuth::kPassword, true, KE::Unavailable, std::nullopt,
       Kind::Missing, false},
      {"no flag, key", std::nullopt, false, false, SshAuth::kPrivateKey, true, KE::Unavailable, "", Kind::Missing,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto keychain = std::make_shared<MemoryKeychain>();
    CredentialStore store(keychain);
    const util::Uuid id = util::Uuid::v4();
    if (c.stored) {
      // The item is seeded directly through the keychain, bypassing save_credential.
      ASSERT_TRUE(keychain->write(kService, account_for(id, c.kind), "stored"));
    }
    if (c.failure) keychain->set_failure(*c.failure);
    std::optional<Secret> temporary;
    if (c.temporary) temporary.emplace(std::string(*c.temporary));
    auto got = resolve_for_connect(store, id, c.kind, std::move(temporary), c.save, c.credential_saved);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->view(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.error);
    }
    // Failures are lifted before the read-back so that the check sees the stored value rather than
    // the injected error.
    keychain->clear_failure();
    // Only a typed secret with save requested and no injected failure must have reached the
    // keychain.
    if (c.temporary && c.save && !c.failure) {
      EXPECT_EQ(*keychain->read(kService, account_for(id, c.kind)), std::optional<std::string>(*c.temporary));
    }
    if (!c.keychain_touched) {
      EXPECT_EQ(keychain->secret_reads(), 0u);
    }
  }
}

// Runs against the platform's default keychain. A contains probe on a fresh id checks reachability
// first. When the probe errors, the test is skipped only if KAVO_SKIP_KEYRING equals "1";
// otherwise it fails and reports the error code.
TEST(CredentialsSecretService, RoundTrip) {
  CredentialStore store(platform::make_default_keychain());
  const util::Uuid id = util::Uuid::v4();
  auto probe = store.contains(account_for(id, SshAuth::kPassword));
  if (!probe) {
    const char* skip = std::getenv("KAVO_SKIP_KEYRING");
    if (skip && std::string(skip) == "1") GTEST_SKIP() << "Secret Service not reachable and KAVO_SKIP_KEYRING=1";
    FAIL() << "Secret Service not reachable (" << probe.error().code()
           << "). Run the tests through scripts/with-keyring.sh, or set KAVO_SKIP_KEYRING=1 to skip them.";
  }
  EXPECT_FALSE(*probe);
  ASSERT_TRUE(save_credential(store, id, SshAuth::kPassword, "密码 one"));
  // An empty passphrase is saved and later read back as an empty secret, not as Missing.
  ASSERT_TRUE(save_credential(store, id, SshAuth::kPrivateKey, ""));
  EXPECT_TRUE(*store.contains(account_for(id, SshAuth::kPassword)));
  EXPECT_EQ(read_credential(store, id, SshAuth::kPassword)->view(), "密码 one");
  EXPECT_EQ(read_credential(store, id, SshAuth::kPrivateKey)->view(), "");
  auto resolved = resolve_for_connect(store, id, SshAuth::kPassword, std::nullopt, false, true);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->view(), "密码 one");
  // Clearing removes both items, so password reads become Missing and the key item is absent.
  ASSERT_TRUE(clear_credentials(store, id));
  EXPECT_EQ(read_credential(store, id, SshAuth::kPassword).error().kind, Kind::Missing);
  EXPECT_FALSE(*store.contains(account_for(id, SshAuth::kPrivateKey)));
}

}  // namespace
}  // namespace ssh::credentials
