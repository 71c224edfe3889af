// The capture commands and the plain engine, driven like the Network tool drives them,
// with curl as the client and real origins on 127.0.0.1.

#include <gtest/gtest.h>

#include <future>

#include "capture/capture_peers.hpp"
#include "support/test_app.hpp"

namespace {

using capture_test::curl;
using capture_test::Origin;
using capture_test::TestCa;
using test_support::TestApp;

// Each test builds its own TestApp with an in-memory keychain and only the tool-network window
// open, and the helpers below call the capture commands as that window would.
class PlainCapture : public ::testing::Test {
 protected:
  PlainCapture() : app_(test_support::memory_keychain(), {.windows = {"tool-network"}}) {}

  // Starts a capture that neither sets the system proxy nor decrypts, checks that the answer
  // reports decrypted as false, and returns the listening port that later curl calls reach through
  // proxy().
  std::uint16_t start() {
    auto started = app_.call("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", false}});
    EXPECT_TRUE(started.ok()) << started.value;
    EXPECT_EQ(started.value["decrypted"], false);
    return started.value["port"].get<std::uint16_t>();
  }
  util::Json status() {
    auto s = app_.call("tool-network", "network_capture_status");
    EXPECT_TRUE(s.ok()) << s.value;
    return s.value;
  }
  // Polls the status until `pred` holds for it (the engine records after relaying).
  util::Json status_until(const std::function<bool(const util::Json&)>& pred) {
    util::Json s;
    // 200 polls 25 ms apart give the engine about 5 s to record; on timeout the last status is
    // still returned, so the caller's assertions show what was seen.
    for (int i = 0; i < 200; ++i) {
      s = status();
      if (pred(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "status never matched: " << s.dump();
    return s;
  }
  std::string proxy(std::uint16_t port) { return "-x http://127.0.0.1:" + std::to_string(port) + " "; }

  TestApp app_;
};

TEST_F(PlainCapture, CommandsWithoutACapture) {
  auto s = status();
  // Comparing the whole dump fixes the key set, their order, and the null port and CA path when
  // nothing runs.
  EXPECT_EQ(s.dump(),
            R"({"ca_cert_path":null,"decrypted":false,"events":[],"port":null,"proxy_managed":false,"running":false})");
  // Clearing and stopping with nothing running still answer normally; stop reports that the system
  // proxy was not managed.
  EXPECT_TRUE(app_.call("tool-network", "clear_network_capture").value.is_null());
  EXPECT_EQ(app_.call("tool-network", "stop_network_capture").value.dump(), R"({"proxy_restore":"not_managed"})");
  // With autoProxy set, start answers with this refusal text instead of a port, and the status
  // afterwards shows that no capture began.
  auto refused = app_.call("tool-network", "start_network_capture", {{"autoProxy", true}, {"decryptHttps", false}});
  EXPECT_EQ(refused.value, "自动设置系统代理目前仅支持 Windows");
  EXPECT_EQ(status()["running"], false);
}

TEST_F(PlainCapture, ForwardsOneRequestAndRecordsItAsItTravelled) {
  Origin origin;
  const auto port = start();
  // A second start answers the running capture, whatever it asks for.
  auto again = app_.call("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", true}});
  // The reply carries the first capture's port and proxy_managed false, and has no decrypted key,
  // although this call asked for decryption.
  EXPECT_EQ(again.value.dump(), R"({"port":)" + std::to_string(port) + R"(,"proxy_managed":false})");

  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/echo?q=1";
  auto got = curl(app_.dir(), proxy(port) + "-H 'Authorization: Bearer plain' -d 'hello=1' '" + url + "'");
  ASSERT_EQ(got.exit_code, 0);
  // The origin's /echo sends back the head it received, so these checks show the forwarded request
  // line, an added Connection: close, and that Proxy-Connection was dropped.
  EXPECT_NE(got.body.find("POST /echo?q=1 HTTP/1.1"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("Connection: close"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("Proxy-Connection"), std::string::npos) << got.body;

  auto s = status_until([](const util::Json& s) { return s["events"].size() == 1; });
  ASSERT_EQ(s["events"].size(), 1u);
  const auto& e = s["events"][0];
  EXPECT_EQ(e["kind"], "http");
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["url"], url);
  EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(e["active"], false);
  // A plain HTTP request counts as decrypted because the engine reads its content; the CONNECT
  // tunnel below records false.
  EXPECT_EQ(e["decrypted"], true);
  // Heads are recorded as sent, with the secrets masked as the decrypting engine masks them.
  EXPECT_NE(e["request_headers"].get<std::string>().find("Authorization: [已遮罩]"), std::string::npos);
  EXPECT_NE(e["response_headers"].get<std::string>().find("Set-Cookie: [已遮罩]"), std::string::npos);
  EXPECT_EQ(e["request_body_preview"], "hello=1");
  EXPECT_EQ(e["response_body_preview"], got.body);
  const std::string masked_cookie = "[已遮罩]";
  const std::string cookie = "session=s3cret";
  // response_bytes counts the head as it travelled, with the real cookie in place of the 11-byte
  // mask, plus 4 bytes ending the head, plus the body. For a 200-byte recorded head and a 50-byte
  // body: 200 - 11 + 14 + 4 + 50 = 257.
  EXPECT_EQ(e["response_bytes"].get<std::uint64_t>(), e["response_headers"].get<std::string>().size() -
                                                          masked_cookie.size() + cookie.size() + 4 + got.body.size());
  EXPECT_EQ(e["id"].get<std::string>().size(), 32u);
  EXPECT_NE(e["timestamp"].get<std::string>().find("+00:00"), std::string::npos);

  EXPECT_TRUE(app_.call("tool-network", "clear_network_capture").value.is_null());
  EXPECT_EQ(status()["events"].size(), 0u);
  EXPECT_EQ(app_.call("tool-network", "stop_network_capture").value.dump(), R"({"proxy_restore":"not_managed"})");
  EXPECT_EQ(status()["running"], false);
}

TEST_F(PlainCapture, LargeBodiesStreamWholeAndOnlyTheirPreviewsAreCut) {
  Origin origin;
  const auto port = start();
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  // A 3,000,000-byte download must reach curl complete even though the record keeps only a preview
  // of it.
  auto big = curl(app_.dir(), proxy(port) + "'" + base + "/bytes/3000000'");
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.size, 3000000u);
  // Upload through a file so that curl streams it; the origin counts what arrived.
  { std::ofstream(app_.dir() / "upload.bin") << std::string(700000, 'u'); }
  // An empty Expect header stops curl from sending Expect: 100-continue, so the body follows the
  // head at once.
  auto up = curl(app_.dir(), proxy(port) + "-H 'Expect:' --data-binary @'" + (app_.dir() / "upload.bin").string() +
                                 "' '" + base + "/count'");
  ASSERT_EQ(up.exit_code, 0);
  EXPECT_EQ(up.body, "700000");

  auto s = status_until([](const util::Json& s) { return s["events"].size() == 2; });
  ASSERT_EQ(s["events"].size(), 2u);
  const auto& down = s["events"][0];
  EXPECT_EQ(down["response_bytes"].get<std::uint64_t>(), down["response_headers"].get<std::string>().size() + 4 + 3000000);
  EXPECT_EQ(down["response_body_truncated"], true);
  // Previews stop at 65536 bytes while the byte counts above keep the full size.
  EXPECT_EQ(down["response_body_preview"].get<std::string>(), std::string(65536, 'a'));
  EXPECT_TRUE(down["error"].is_null());
  const auto& sent = s["events"][1];
  EXPECT_EQ(sent["request_body_truncated"], true);
  EXPECT_EQ(sent["request_body_preview"].get<std::string>(), std::string(65536, 'u'));
  EXPECT_EQ(sent["request_bytes"].get<std::uint64_t>(), sent["request_headers"].get<std::string>().size() + 4 + 700000);
}

TEST_F(PlainCapture, TunnelsConnectAndReportsUnreachableTargets) {
  TestCa ca(app_.dir());
  Origin origin(&ca);
  const auto port = start();
  // Through CONNECT the plain engine relays TLS without reading it, so the record has no request
  // headers.
  auto got = curl(app_.dir(), proxy(port) + "--cacert '" + ca.ca_cert.string() +
                                  "' https://127.0.0.1:" + std::to_string(origin.port()) + "/echo");
  ASSERT_EQ(got.exit_code, 0);
  auto s =
      status_until([](const util::Json& s) { return s["events"].size() == 1 && s["events"][0]["active"] == false; });
  const auto& tunnel = s["events"][0];
  EXPECT_EQ(tunnel["kind"], "connect");
  EXPECT_EQ(tunnel["method"], "CONNECT");
  EXPECT_EQ(tunnel["url"], "https://127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(tunnel["status"], 200);
  EXPECT_EQ(tunnel["decrypted"], false);
  EXPECT_GT(tunnel["request_bytes"].get<std::uint64_t>(), 0u);
  // The tunnel's bytes include the TLS handshake and record framing, so they exceed the decrypted
  // body curl printed.
  EXPECT_GT(tunnel["response_bytes"].get<std::uint64_t>(), got.body.size());
  EXPECT_TRUE(tunnel["request_headers"].is_null());

  // A port nobody listens on: 502 for the tunnel, and a closed connection for a request.
  std::uint16_t closed_port;
  {
    // The acceptor takes an ephemeral port and releases it at the end of the block, leaving a port
    // where nothing listens.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto refused = curl(app_.dir(), proxy(port) + "https://127.0.0.1:" + std::to_string(closed_port) + "/");
  EXPECT_NE(refused.exit_code, 0);
  auto plain = curl(app_.dir(), proxy(port) + "http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  EXPECT_NE(plain.exit_code, 0);
  s = status_until([](const util::Json& s) { return s["events"].size() == 3; });
  // Event 1 is the refused CONNECT, ended at once with 502; event 2 is the plain request, which
  // relayed no answer bytes.
  EXPECT_EQ(s["events"][1]["status"], 502);
  EXPECT_EQ(s["events"][1]["active"], false);
  EXPECT_EQ(s["events"][1]["error"], "无法连接到服务器");
  EXPECT_EQ(s["events"][2]["status"], 502);
  EXPECT_EQ(s["events"][2]["response_bytes"], 0);
  EXPECT_EQ(s["events"][2]["error"], "无法连接到服务器");
}

TEST_F(PlainCapture, StopAbortsATransferAtOnce) {
  Origin origin;
  const auto port = start();
  // /slow holds its answer open, so curl runs on its own thread while this one waits and stops the
  // capture.
  auto slow = std::async(std::launch::async, [&] {
    return curl(app_.dir(), proxy(port) + "http://127.0.0.1:" + std::to_string(origin.port()) + "/slow");
  });
  // Wait until the origin has the request, then stop.
  for (int i = 0; i < 200 && origin.heads().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(origin.heads().empty());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(app_.call("tool-network", "stop_network_capture").value.dump(), R"({"proxy_restore":"not_managed"})");
  auto ended = slow.get();
  // Stop has to close the relayed connection itself; waiting for /slow to finish would exceed 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_NE(ended.exit_code, 0);  // the connection closed without an answer
  EXPECT_EQ(status()["running"], false);
}

}  // namespace

namespace {

TEST(CaptureWindow, ClosingTheNetworkWindowStopsTheCapture) {
  TestApp app(test_support::memory_keychain(), {.windows = {"tool-network"}});
  auto started = app.call("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", false}});
  ASSERT_TRUE(started.ok()) << started.value;
  // A destroy event for the network window should stop its capture; the status is then asked
  // through the main window.
  app.app().on_run_event({app::RunEventKind::kWindowDestroyed, "tool-network"});
  util::Json s;
  for (int i = 0; i < 200; ++i) {
    s = app.call("main", "network_capture_status").value;
    if (s["running"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s["running"], false);
  // The port is free again once the engine has closed its listener.
  const auto port = started.value["port"].get<std::uint16_t>();
  bool refused = false;
  // Connecting until refused shows the listener is closed, not only that status says running
  // false.
  for (int i = 0; i < 200 && !refused; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    refused = ec.failed();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
