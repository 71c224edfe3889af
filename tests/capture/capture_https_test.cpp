// The decrypting capture: curl and a Beast client through the proxy to a TLS origin
// signed by a test CA that the engine is told to trust, the client trusting our
// exported CA.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "capture/capture_peers.hpp"
#include "support/test_app.hpp"

namespace {

using namespace capture_test;
using test_support::TestApp;

class HttpsCapture : public ::testing::Test {
 protected:
  HttpsCapture()
      : ca_(work_.path()),
        origin_(&ca_),
        app_(test_support::memory_keychain(),
             {.windows = {"tool-network"}, .capture_upstream_trust_pem = ca_.ca_pem()}) {}

  std::uint16_t start() {
    auto started = app_.call("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", true}});
    EXPECT_TRUE(started.ok()) << started.value;
    EXPECT_EQ(started.value["decrypted"], true);
    return started.value["port"].get<std::uint16_t>();
  }
  std::string export_ca() {
    const auto path = (work_.path() / "exported.crt").string();
    answer_save_dialog(app_.shell(), path);
    auto exported = app_.call("tool-network", "export_network_capture_ca", {{"destination", path}});
    EXPECT_EQ(exported.value, path);
    return path;
  }
  util::Json status_until(const std::function<bool(const util::Json&)>& pred) {
    util::Json s;
    for (int i = 0; i < 200; ++i) {
      s = app_.call("tool-network", "network_capture_status").value;
      if (pred(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "status never matched: " << s.dump();
    return s;
  }
  std::string via(std::uint16_t port, const std::string& ca) {
    return "-x http://127.0.0.1:" + std::to_string(port) + " --cacert '" + ca + "' ";
  }
  std::string origin_url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(origin_.port()) + path;
  }

  test_support::TempDir work_;
  TestCa ca_;
  Origin origin_;
  TestApp app_;
};

TEST_F(HttpsCapture, DecryptsRecordsAndMasksSecrets) {
  const auto port = start();
  const auto ca = export_ca();
  // Named host: the leaf certificate is made for the SNI name "localhost".
  auto got = curl(work_.path(), via(port, ca) +
                                    "-H 'Authorization: Bearer top' -H 'Cookie: a=b' -H 'X-Bin: caf\xc3\xa9' "
                                    "-d 'q=1' '" +
                                    origin_url("localhost", "/echo") + "'");
  ASSERT_EQ(got.exit_code, 0) << "curl failed";
  // The origin saw the secrets; only the record hides them.
  EXPECT_NE(got.body.find("Authorization: Bearer top"), std::string::npos) << got.body;
  // An address without SNI: the leaf falls back to the CONNECT host.
  auto by_ip = curl(work_.path(), via(port, ca) + "'" + origin_url("127.0.0.1", "/echo") + "'");
  ASSERT_EQ(by_ip.exit_code, 0);

  auto s = status_until([](const util::Json& s) {
    int done = 0;
    for (const auto& e : s["events"]) done += e["method"] != "CONNECT" && e["active"] == false;
    return done == 2;
  });
  ASSERT_EQ(s["events"].size(), 4u) << s.dump();
  const auto& tunnel = s["events"][0];
  EXPECT_EQ(tunnel["method"], "CONNECT");
  EXPECT_EQ(tunnel["url"], "localhost:" + std::to_string(origin_.port()));
  EXPECT_EQ(tunnel["active"], true);
  EXPECT_TRUE(tunnel["status"].is_null());
  const auto& e = s["events"][1];
  EXPECT_EQ(e["kind"], "https");
  EXPECT_EQ(e["decrypted"], true);
  EXPECT_EQ(e["url"], origin_url("localhost", "/echo"));
  EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(e["duration_ms"], 0);
  EXPECT_EQ(e["request_bytes"], 3);
  EXPECT_EQ(e["request_body_preview"], "q=1");
  const std::string request_headers = e["request_headers"];
  EXPECT_NE(request_headers.find("authorization: [已遮罩]"), std::string::npos) << request_headers;
  EXPECT_NE(request_headers.find("cookie: [已遮罩]"), std::string::npos) << request_headers;
  EXPECT_NE(request_headers.find("x-bin: <二进制>"), std::string::npos) << request_headers;
  EXPECT_EQ(request_headers.find("top"), std::string::npos);
  EXPECT_NE(e["response_headers"].get<std::string>().find("set-cookie: [已遮罩]"), std::string::npos);
  EXPECT_EQ(e["response_body_preview"], got.body);
  EXPECT_EQ(e["response_bytes"].get<std::uint64_t>(), got.body.size());
  const auto& plain_get = s["events"][3];
  EXPECT_TRUE(plain_get["request_body_preview"].is_null());
  EXPECT_EQ(plain_get["request_bytes"], 0);
}

// Each curl run is a tunnel of its own. A server connection that a tunnel left clean
// serves the next tunnel to the same name; one the server has closed meanwhile is not
// taken (a request with a body would otherwise get a 502: it is never sent twice), nor
// one that a connection-wide login went over.
TEST_F(HttpsCapture, NewTunnelsShareAServerConnectionOnlyWhileItLasts) {
  const auto port = start();
  const auto ca = export_ca();
  struct Step {
    std::string host, path, data, header;
    std::size_t connections;  // the origin's count afterwards
  };
  const std::vector<Step> steps = {
      {"localhost", "/echo", "", "", 1},
      {"localhost", "/echo", "", "", 1},
      {"127.0.0.1", "/echo", "", "", 2},  // another name was verified on another connection
      {"localhost", "/then-close", "", "", 2},
      {"localhost", "/echo", "q=1", "", 3},
      {"localhost", "/echo", "", "Authorization: Negotiate c2VjcmV0", 3},
      {"localhost", "/echo", "", "", 4},
  };
  for (const auto& step : steps) {
    std::string options = step.data.empty() ? "" : "-d '" + step.data + "' ";
    if (!step.header.empty()) options += "-H '" + step.header + "' ";
    auto got = curl(work_.path(), via(port, ca) + options + "'" + origin_url(step.host, step.path) + "'");
    ASSERT_EQ(got.exit_code, 0) << step.host << step.path;
    EXPECT_NE(got.body.find((step.data.empty() ? "GET " : "POST ") + step.path), std::string::npos)
        << step.host << step.path << ": " << got.body;
    EXPECT_EQ(origin_.accepted(), step.connections) << step.host << step.path;
    // The origin's close after "/then-close" reaches the proxy before the next tunnel.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Presents the proxy's leaf for `sni` inside a tunnel to `connect_host`, and answers
// the names the certificate carries.
std::vector<std::string> leaf_names(std::uint16_t proxy, const std::string& connect_host, std::uint16_t port,
                                    const std::string& sni, const std::string& ca) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), proxy});
  const std::string connect = "CONNECT " + connect_host + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
  net::write(socket, net::buffer(connect));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> answer;
  answer.skip(true);
  beast::http::read_header(socket, buffer, answer);
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(ca);
  tls.set_verify_mode(net::ssl::verify_peer);
  beast::ssl_stream<tcp::socket&> stream(socket, tls);
  SSL_set_tlsext_host_name(stream.native_handle(), sni.c_str());
  stream.handshake(net::ssl::stream_base::client);
  std::vector<std::string> names;
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
    if (n->type == GEN_DNS) names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    if (n->type == GEN_IPADD) names.emplace_back("IP");
  }
  GENERAL_NAMES_free(alt);
  X509_free(cert);
  return names;
}

TEST_F(HttpsCapture, LeafNamesFollowSniBeforeTheConnectHost) {
  const auto port = start();
  const auto ca = export_ca();
  EXPECT_EQ(leaf_names(port, "127.0.0.1", origin_.port(), "alpha.localhost", ca),
            std::vector<std::string>{"alpha.localhost"});
  EXPECT_EQ(leaf_names(port, "localhost", origin_.port(), "beta.localhost", ca),
            std::vector<std::string>{"beta.localhost"});
}

// A client that comes back with the session of its last tunnel resumes it: the ticket
// that names the session arrives with the first answer.
TEST_F(HttpsCapture, ClientsResumeTheirSessionInTheNextTunnel) {
  const auto port = start();
  const auto ca = export_ca();
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(ca);
  tls.set_verify_mode(net::ssl::verify_peer);
  const std::string authority = "localhost:" + std::to_string(origin_.port());
  SSL_SESSION* session = nullptr;
  for (int round = 0; round < 2; ++round) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(socket, net::buffer("CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> answer;
    answer.skip(true);
    beast::http::read_header(socket, buffer, answer);
    beast::ssl_stream<tcp::socket&> stream(socket, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    if (session) SSL_set_session(stream.native_handle(), session);
    stream.handshake(net::ssl::stream_base::client);
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/echo", 11};
    req.set(beast::http::field::host, authority);
    beast::http::write(stream, req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(SSL_session_reused(stream.native_handle()) == 1, round == 1) << "round " << round;
    if (!session) session = SSL_get1_session(stream.native_handle());
    beast::error_code ignored;
    stream.shutdown(ignored);
  }
  SSL_SESSION_free(session);
}

// A chunked body whose chunk-size lines arrive apart from their data reaches the client
// whole (an empty read once passed on as a zero-size chunk ended the body early).
TEST_F(HttpsCapture, ChunkedBodiesArriveWhole) {
  const auto port = start();
  const auto ca = export_ca();
  auto got = curl(work_.path(), via(port, ca) + "'" + origin_url("localhost", "/chunked") + "'");
  ASSERT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.body, "hello world");
  auto s = status_until([](const util::Json& s) {
    for (const auto& e : s["events"])
      if (e["method"] == "GET" && e["active"] == false) return true;
    return false;
  });
  for (const auto& e : s["events"]) {
    if (e["method"] != "GET") continue;
    EXPECT_EQ(e["response_body_preview"], "hello world");
    EXPECT_EQ(e["response_bytes"], 11);
  }
}

TEST_F(HttpsCapture, LargeBodiesStreamThroughWhole) {
  const auto port = start();
  const auto ca = export_ca();
  auto big = curl(work_.path(), via(port, ca) + "'" + origin_url("localhost", "/bytes/3000000") + "'");
  ASSERT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.size, 3000000u);
  { std::ofstream(work_.path() / "upload.bin") << std::string(2000000, 'u'); }
  auto up =
      curl(work_.path(), via(port, ca) + "-H 'Expect:' --data-binary @'" + (work_.path() / "upload.bin").string() +
                             "' '" + origin_url("localhost", "/count") + "'");
  EXPECT_EQ(up.body, "2000000");
  auto s = status_until([](const util::Json& s) {
    int done = 0;
    for (const auto& e : s["events"]) done += e["method"] != "CONNECT" && e["active"] == false;
    return done == 2;
  });
  const auto& down = s["events"][1];
  EXPECT_EQ(down["response_bytes"], 3000000);
  EXPECT_EQ(down["response_body_truncated"], true);
  EXPECT_EQ(down["response_body_preview"].get<std::string>().size(), 65536u);
  const auto& sent = s["events"][3];
  EXPECT_EQ(sent["request_bytes"], 2000000);
  EXPECT_EQ(sent["request_body_truncated"], true);
  EXPECT_EQ(sent["request_body_preview"].get<std::string>(), std::string(65536, 'u'));
}

TEST_F(HttpsCapture, RelaysAWebSocketAfterTheUpgrade) {
  const auto port = start();
  const auto ca = export_ca();
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  const std::string host = "localhost:" + std::to_string(origin_.port());
  net::write(socket, net::buffer("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> answer;
  answer.skip(true);
  beast::http::read_header(socket, buffer, answer);
  ASSERT_EQ(answer.get().result_int(), 200u);
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(ca);
  tls.set_verify_mode(net::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket&>> ws(socket, tls);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().handshake(net::ssl::stream_base::client);
  ws.handshake(host, "/ws");
  for (std::string text : {"hello", "again"}) {
    ws.write(net::buffer(text));
    beast::flat_buffer message;
    ws.read(message);
    EXPECT_EQ(beast::buffers_to_string(message.data()), "echo:" + text);
  }
  ws.close(websocket::close_code::normal);
}

TEST(HttpsCaptureTrust, ServersOutsideTheTrustedSetAnswer502) {
  test_support::TempDir work;
  TestCa ca(work.path());
  Origin origin(&ca);
  // The system's store does not know the test CA.
  TestApp app(test_support::memory_keychain(), {.windows = {"tool-network"}});
  auto started = app.call("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", true}});
  ASSERT_TRUE(started.ok());
  const auto path = (work.path() / "ours.crt").string();
  answer_save_dialog(app.shell(), path);
  ASSERT_TRUE(app.call("tool-network", "export_network_capture_ca", {{"destination", path}}).ok());
  auto got =
      curl(work.path(), "-x http://127.0.0.1:" + std::to_string(started.value["port"].get<int>()) + " --cacert '" +
                            path + "' https://localhost:" + std::to_string(origin.port()) + "/echo");
  EXPECT_EQ(got.exit_code, 0);
  util::Json s;
  for (int i = 0; i < 100; ++i) {
    s = app.call("tool-network", "network_capture_status").value;
    if (s["events"].size() == 2 && s["events"][1]["active"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(s["events"].size(), 2u) << s.dump();
  EXPECT_EQ(s["events"][1]["status"], 502);
  EXPECT_EQ(s["events"][1]["response_bytes"], 0);
}

TEST(HttpsCaptureCaFiles, BrokenFilesPrintTheirLineAndTheStatusSaysTheEngineEnded) {
  test_support::TempDir work;
  TestApp app(test_support::memory_keychain(), {.windows = {"tool-network"}});
  std::filesystem::create_directories(app.data_dir());
  std::ofstream(app.data_dir() / "network-capture-ca.key") << "-----BEGIN PRIVATE KEY-----\nnot a key\n";
  std::ofstream(app.data_dir() / "network-capture-ca.crt") << "nothing here\n";
  testing::internal::CaptureStderr();
  auto started = app.call("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", true}});
  ASSERT_TRUE(started.ok()) << started.value;
  util::Json s;
  for (int i = 0; i < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  s = app.call("tool-network", "network_capture_status").value;
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("无法读取 HTTPS 解密 CA 私钥："), std::string::npos) << printed;
  // The engine never ran, and the status says so with the reason.
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["error"].get<std::string>().rfind("无法读取 HTTPS 解密 CA 私钥：", 0), 0u) << s.dump();
  EXPECT_EQ(s["events"].size(), 0u);
  EXPECT_EQ(s["ca_cert_path"], (app.data_dir() / "network-capture-ca.crt").string());
}

}  // namespace
