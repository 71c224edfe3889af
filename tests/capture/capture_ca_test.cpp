// The local CA: what it is made of, where it lives, and how a broken pair is replaced.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "capture/capture_peers.hpp"
#include "mitm/ca.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

std::string time_text(const ASN1_TIME* t) {
  struct tm parts {};
  ASN1_TIME_to_tm(t, &parts);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return out;
}

TEST(CaptureCa, MadeOnceAsSpecifiedWithAnOwnerOnlyKey) {
  test_support::TempDir dir;
  auto made = mitm::ensure_ca(dir.path() / "data");
  ASSERT_TRUE(made) << made.error();
  const auto key_path = dir.path() / "data" / "network-capture-ca.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  mitm::Cert cert = mitm::cert_from_pem(made->cert_pem);
  mitm::PKey key = mitm::key_from_pem(made->key_pem);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(made->key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS#8
  char curve[32] = {};
  EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Kavo Velto Network Capture CA");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "1975-01-01");
  EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "4096-01-01");
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_pathlen(cert.get()), -1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1), -1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // Reused unchanged.
  auto again = mitm::ensure_ca(dir.path() / "data");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cert_pem, made->cert_pem);
  EXPECT_EQ(again->key_pem, made->key_pem);
}

TEST(CaptureCa, AMissingOrForeignKeyMakesTheWholePairAnew) {
  test_support::TempDir dir;
  auto first = mitm::ensure_ca(dir.path());
  ASSERT_TRUE(first);
  const auto key_path = dir.path() / "network-capture-ca.key";

  std::filesystem::remove(key_path);
  auto after_missing = mitm::ensure_ca(dir.path());
  ASSERT_TRUE(after_missing);
  EXPECT_NE(after_missing->cert_pem, first->cert_pem);

  // A valid key that does not belong to the certificate.
  mitm::PKey other = mitm::new_p256_key();
  std::ofstream(key_path, std::ios::trunc) << mitm::to_pem(other.get());
  auto after_foreign = mitm::ensure_ca(dir.path());
  ASSERT_TRUE(after_foreign);
  EXPECT_NE(after_foreign->cert_pem, after_missing->cert_pem);
  mitm::Cert cert = mitm::cert_from_pem(after_foreign->cert_pem);
  mitm::PKey key = mitm::key_from_pem(after_foreign->key_pem);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CaptureCa, ExportNeedsADestinationButMakesTheCaFirst) {
  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-network"}});
  auto refused = app.call("tool-network", "export_network_capture_ca", {{"destination", "   "}});
  EXPECT_EQ(refused.value, "未选择 CA 证书保存位置");
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "network-capture-ca.crt"));
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "network-capture-ca.key"));
  const auto target = app.dir() / "ca.crt";
  std::ofstream(target) << "old";
  capture_test::answer_save_dialog(app.shell(), target);
  auto exported = app.call("tool-network", "export_network_capture_ca", {{"destination", target.string()}});
  EXPECT_EQ(exported.value, target.string());
  EXPECT_EQ(capture_test::read_file(target), capture_test::read_file(app.data_dir() / "network-capture-ca.crt"));
  capture_test::answer_save_dialog(app.shell(), app.dir() / "no" / "such" / "dir.crt");
  auto missing = app.call("tool-network", "export_network_capture_ca",
                          {{"destination", (app.dir() / "no" / "such" / "dir.crt").string()}});
  EXPECT_EQ(missing.value.get<std::string>().rfind("无法导出 CA 证书：", 0), 0u) << missing.value;
}

}  // namespace
