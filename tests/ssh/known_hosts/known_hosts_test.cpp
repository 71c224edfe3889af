/*
 * Checks the pure host-key pieces. These are normalize_host's accepted and refused forms,
 * KnownHost::make's field validation and its SHA256 fingerprint text, and check_host_key's
 * decision by host and port. The JSON trust file is checked for layout, permissions, strict
 * loading rules, its size limit and storage errors. Case tables are walked under SCOPED_TRACE so
 * that a failure names its row.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ssh/known_hosts/host_name.hpp"
#include "ssh/known_hosts/known_host.hpp"
#include "ssh/known_hosts/trust_file.hpp"
#include "support/temp_dir.hpp"

namespace ssh::known_hosts {
namespace {

namespace fs = std::filesystem;
using Kind = HostKeyError::Kind;

using test_support::TempDir;

using test_support::read_file;
using test_support::write_file;

// Builds a key blob of n bytes all set to fill; two blobs compare equal only when both size and
// fill match.
KeyBlob blob(std::size_t n, std::uint8_t fill = 7) { return KeyBlob(n, fill); }

TEST(NormalizeHost, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"Example.ORG", "example.org"},
      {"my_host-1.internal", "my_host-1.internal"},
      {"192.168.0.10", "192.168.0.10"},
      {"[::1]", "::1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // longest run, first on a tie
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::102:304", "::102:304"},
      {"::1.2.3.4", "::102:304"},
      {"[fe80::1%eth0]", std::nullopt},
      {"[::1", std::nullopt},
      {"::1]", std::nullopt},
      {"example.org:22", std::nullopt},
      {"[example.org]", std::nullopt},
      {" example.org", std::nullopt},
      {"example.org ", std::nullopt},
      {"exa mple", std::nullopt},
      {".example.org", std::nullopt},
      {"example.org.", std::nullopt},
      {"exämple.org", std::nullopt},
      {"a\tb", std::nullopt},
      {"", std::nullopt},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // Every rejection, whatever its reason, is reported as InvalidHost.
    auto got = normalize_host(c.in);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::InvalidHost);
    }
  }
}

TEST(KnownHost, ValidationOrderAndFingerprint) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string algorithm;
    std::size_t blob_size;
    std::optional<Kind> error;
  };
  // The rows check validation order. The first row has every field wrong and still reports
  // InvalidHost, so host is checked before port, port before algorithm, and algorithm before key.
  // Port 0 is refused and 65535 allowed. The algorithm must be non-empty, contain no spaces and be
  // at most 128 characters. The key must hold 1 to 65536 bytes.
  const Case kCases[] = {
      {"bad host", 0, "", 0, Kind::InvalidHost},
      {"h", 0, "", 0, Kind::InvalidPort},
      {"h", 22, "", 0, Kind::InvalidAlgorithm},
      {"h", 22, "ssh ed25519", 1, Kind::InvalidAlgorithm},
      {"h", 22, std::string(129, 'a'), 1, Kind::InvalidAlgorithm},
      {"h", 22, "ssh-ed25519", 0, Kind::InvalidKey},
      {"h", 22, "ssh-ed25519", 65537, Kind::InvalidKey},
      {"h", 22, "sk-ssh-ed25519@openssh.com", 65536, std::nullopt},
      {"h", 65535, std::string(128, 'a'), 1, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host + "/" + c.algorithm);
    auto made = KnownHost::make(c.host, c.port, c.algorithm, blob(c.blob_size));
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind, *c.error);
    } else {
      ASSERT_TRUE(made);
      // The SHA-256 digest is always 32 bytes. Its base64 is 44 characters with one '='; dropping
      // the '=' leaves 43, and 'SHA256:' (7) plus 43 gives 50.
      EXPECT_EQ(made->fingerprint_sha256().size(), 50u);
      EXPECT_EQ(made->fingerprint_sha256().rfind("SHA256:", 0), 0u);
      EXPECT_NE(made->fingerprint_sha256().back(), '=');
    }
  }
  // SHA-256 of the empty-free blob "abc" is well known.
  const KeyBlob abc{'a', 'b', 'c'};
  // The digest is printed as unpadded base64 after the 'SHA256:' prefix.
  EXPECT_EQ(fingerprint_sha256(abc), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

// Identity is host plus port, and the stored host's case does not matter. A different port gives
// Unknown rather than Changed. At the same host and port, a different algorithm or key gives
// Changed, carrying the stored algorithm and the presented key's fingerprint. Input is validated
// first, so port 0 fails as InvalidPort.
TEST(CheckHostKey, IdentityDecides) {
  std::vector<KnownHost> stored;
  stored.push_back(*KnownHost::make("Server.Example", 22, "ssh-ed25519", blob(32, 1)));
  auto check = [&](std::string host, std::uint16_t port, std::string alg, KeyBlob b) {
    return check_host_key(stored, host, port, alg, std::move(b));
  };
  EXPECT_TRUE(std::holds_alternative<HostKeyKnown>(*check("server.example", 22, "ssh-ed25519", blob(32, 1))));
  EXPECT_TRUE(std::holds_alternative<HostKeyUnknown>(*check("server.example", 2222, "ssh-ed25519", blob(32, 1))));
  auto other_alg = check("SERVER.example", 22, "ssh-rsa", blob(32, 1));
  ASSERT_TRUE(std::holds_alternative<HostKeyChanged>(*other_alg));
  EXPECT_EQ(std::get<HostKeyChanged>(*other_alg).stored_algorithm, "ssh-ed25519");
  auto other_key = check("server.example", 22, "ssh-ed25519", blob(32, 2));
  ASSERT_TRUE(std::holds_alternative<HostKeyChanged>(*other_key));
  EXPECT_EQ(std::get<HostKeyChanged>(*other_key).presented_fingerprint_sha256, fingerprint_sha256(blob(32, 2)));
  EXPECT_EQ(check("server.example", 0, "ssh-ed25519", blob(1)).error().kind, Kind::InvalidPort);
}

TEST(TrustFile, RoundTripAndRefusedFiles) {
  TempDir dir;
  // The test never creates the ssh subdirectory, so the first save has to make it. Loading a
  // missing file yields an empty list, not an error.
  const fs::path path = dir.path() / "ssh" / "known-hosts.json";
  auto missing = load_known_hosts(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  std::vector<KnownHost> hosts;
  hosts.push_back(*KnownHost::make("a.example", 22, "ssh-ed25519", blob(32, 1)));
  hosts.push_back(*KnownHost::make("[::1]", 2222, "ssh-rsa", blob(31, 2)));
  ASSERT_TRUE(save_known_hosts(path, hosts));
  const std::string text = read_file(path);
  // The output is indented by two spaces per level and ends at the closing brace with no trailing
  // newline.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"hosts\": [\n    {\n      \"host\": \"a.example\",\n      \"port\": 22,"),
            std::string::npos);
  EXPECT_NE(text.find("\"key_base64\": \"" + base64_encode(blob(31, 2).data(), 31) + "\""), std::string::npos);
  // 31 is not a multiple of three, so the stored base64 ends in '=' padding.
  EXPECT_EQ(base64_encode(blob(31, 2).data(), 31).back(), '=');
  // The file is written with owner read and write permissions only.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = load_known_hosts(path);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // The bracketed IPv6 host comes back in its normalised form.
  EXPECT_EQ((*loaded)[1].host(), "::1");
  EXPECT_EQ((*loaded)[1].key_blob(), blob(31, 2));

  // A.EXAMPLE on port 22 repeats a.example once case is folded, even with a different algorithm.
  // The save is refused, and the file on disk keeps its earlier bytes.
  std::vector<KnownHost> repeated = hosts;
  repeated.push_back(*KnownHost::make("A.EXAMPLE", 22, "ssh-rsa", blob(3)));
  EXPECT_EQ(save_known_hosts(path, repeated).error().kind, Kind::InvalidStore);
  EXPECT_EQ(read_file(path), text);

  const std::string key = base64_encode(blob(31, 2).data(), 31);
  auto record = [&](std::string host, std::string k) {
    return "{\"host\":\"" + host + "\",\"port\":22,\"algorithm\":\"ssh-rsa\",\"key_base64\":\"" + k + "\"}";
  };
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // These are hand-written files. An upper-case host is normalised on load. Any of the following
  // makes the whole file InvalidStore: two entries equal after case folding, base64 missing its
  // padding, a version other than 1, an unknown root key, text after the JSON, or port 0.
  const Case kCases[] = {
      {"upper-case host loads", "{\"version\":1,\"hosts\":[" + record("Upper.Example", key) + "]}", true},
      {"same host in two cases",
       "{\"version\":1,\"hosts\":[" + record("h.example", key) + "," + record("H.example", key) + "]}", false},
      {"padding removed", "{\"version\":1,\"hosts\":[" + record("h", key.substr(0, key.size() - 1)) + "]}", false},
      {"version 2", "{\"version\":2,\"hosts\":[]}", false},
      {"unknown root key", "{\"version\":1,\"hosts\":[],\"x\":1}", false},
      {"trailing text", "{\"version\":1,\"hosts\":[]} x", false},
      {"port 0",
       "{\"version\":1,\"hosts\":[{\"host\":\"h\",\"port\":0,\"algorithm\":\"a\",\"key_base64\":\"" + key + "\"}]}",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.body);
    auto got = load_known_hosts(path);
    EXPECT_EQ(bool(got), c.ok);
    if (c.ok) {
      EXPECT_EQ((*got)[0].host(), "upper.example");
    } else {
      EXPECT_EQ(got.error().kind, Kind::InvalidStore);
    }
  }

  // Padding with spaces up to kMaxKnownHostsBytes shows that the limit is inclusive: a file of
  // exactly the limit loads, and one byte more is refused.
  std::string exact = "{\"version\":1,\"hosts\":[]}";
  exact.resize(kMaxKnownHostsBytes, ' ');
  write_file(path, exact);
  EXPECT_TRUE(load_known_hosts(path));
  write_file(path, exact + " ");
  EXPECT_EQ(load_known_hosts(path).error().kind, Kind::InvalidStore);

  fs::remove(path);
  // A directory in place of the file is a Storage error, kept apart from InvalidStore, which
  // covers bad content.
  fs::create_directory(path);  // unreadable as a file
  EXPECT_EQ(load_known_hosts(path).error().kind, Kind::Storage);
}

}  // namespace
}  // namespace ssh::known_hosts
